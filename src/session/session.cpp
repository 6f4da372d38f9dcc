#include "session/session.hpp"

#include <atomic>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/executors.hpp"
#include "input/injection.hpp"
#include "rtc/peer_connection.hpp"
#include "session/auth.hpp"
#include "session/control_loop.hpp"
#include "session/early_capture.hpp"
#include "session/negotiation.hpp"
#include "session/warm_up.hpp"
#include "system/memory.hpp"
#include "system/system.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velorin::session {
namespace {

const log::Target logger("velorin::session");

// The owner's shortcut, or sign-in or approval. True when admitted ("auth_ok"
// sent); false when turned away.
asio::awaitable<Result<bool>> admit(transport::Transport& transport, const app::AppHandle& app, const std::string& peer,
                                    const std::vector<wire::IceServer>& ice, Admission admission) {
  prepare_for_viewers(*app);
  if (admission != Admission::relayed_owner) co_return co_await authenticate(transport, app, peer, ice, admission);
  logger.info("вход владельца аккаунта без PIN ({})", peer);
  if (auto r = co_await send_msg(transport, wire::server_msg::AuthOk{ice}); !r) co_return fail(r.error());
  co_return true;
}

// Makes this the current session: the one admitted before is told to go, and
// this one waits until it has ended (its capture, encoder and peer connection
// let go) but at most kKickPause, as one still waiting for its offer only
// notices the signal once its control loop runs. A session that ended before
// costs no wait. Gives this session's own kick signal; `ended` is this
// session's end signal, fired by its drop when the session's task finishes.
asio::awaitable<async::OneShotReceiver> become_current(const app::AppHandle& app, async::OneShotReceiver ended) {
  using namespace asio::experimental::awaitable_operators;
  auto [kick_tx, kick_rx] = async::make_one_shot();
  std::optional<app::CurrentSession> previous;
  {
    auto slot = co_await app->current_kick.lock();
    previous = std::exchange(*slot, app::CurrentSession{std::move(kick_tx), std::move(ended)});
  }
  if (previous) {
    previous->kick.fire();
    co_await (previous->ended.wait() || clock::sleep_for(kKickPause));
  }
  co_return std::move(kick_rx);
}

// How the wait for the offer ended.
struct OfferArrived {
  std::string sdp;
};
struct ViewerLeft {};  // silence, the end of the channel or an unreadable text
struct PongFailed {
  Error error;
};
using OfferWait = std::variant<OfferArrived, ViewerLeft, PongFailed>;

// Pings are answered and other messages ignored; each message starts a new
// wait.
asio::awaitable<OfferWait> wait_for_offer(transport::Transport& transport) {
  for (;;) {
    const auto deadline = clock::now() + kOfferWait;
    logger.debug("жду предложения {} с", std::chrono::duration_cast<std::chrono::seconds>(kOfferWait).count());
    auto next = co_await clock::with_deadline(transport.recv(), deadline);
    const wire::ClientMsg* msg = next ? transport::message_of(*next) : nullptr;
    if (msg == nullptr) co_return ViewerLeft{};
    if (const auto* o = std::get_if<wire::client_msg::Offer>(msg)) co_return OfferArrived{o->sdp};
    if (std::holds_alternative<wire::client_msg::Ping>(*msg)) {
      if (auto r = co_await send_msg(transport, wire::server_msg::Pong{}); !r) co_return PongFailed{r.error()};
    }
  }
}

// The WebRTC part, with an exception (out of memory, say) turned into an
// error, so the clean-up always runs and the viewer hears why.
asio::awaitable<Result<>> run_webrtc_guarded(std::string offer, transport::Transport& transport,
                                             const app::AppHandle& app, const std::vector<wire::IceServer>& ice,
                                             async::OneShotReceiver kick,
                                             std::shared_ptr<StartTimeline> timeline,
                                             std::shared_ptr<EarlyCapture> capture_ahead) {
  try {
    co_return co_await run_webrtc(std::move(offer), transport, app, ice, std::move(kick),
                                  std::move(timeline), std::move(capture_ahead));
  } catch (const std::exception& e) {
    co_return fail("сессия прервана: {}", e.what());
  }
}

// Holds something started ahead of the negotiation (gathering, capture) and
// lets it go on the blocking pool when the holder goes, however the session
// ends; a taker moves `item` out first.
template <typename T>
struct ReleasedOnPool {
  asio::thread_pool& pool;
  std::shared_ptr<T> item;
  ~ReleasedOnPool() { T::release(pool, std::move(item)); }
};

// The held native capture for an offer with H.264 (browsers offer it), with
// sound, with the settings the control loop would use at the connection;
// null when native capture is off or kMaxCaptureAhead others exist.
std::shared_ptr<EarlyCapture> start_capture_ahead(const app::AppHandle& app) {
  const auto& cfg = app->config;
  capture::SourceRequest request{.codec = capture::VideoCodec::H264,
                                 .native_allowed = cfg.native,
                                 .screen = app->input->current_screen.load(std::memory_order_relaxed),
                                 .fps = cfg.fps,
                                 .width = cfg.width,
                                 .bitrate_bps = cfg.bitrate_bps};
  return EarlyCapture::start(app->executors->blocking(), std::move(request), cfg.native);
}

// A host that cannot load its ICE libraries can connect nobody: the viewer
// hears why before any dialog is shown or anything is started. The load is
// tried once for the whole program; its failure is reported (by the caller's
// log line) for the first viewer refused only, the later ones end quietly.
// Nullopt when ICE is there.
asio::awaitable<std::optional<Result<>>> refuse_without_ice(transport::Transport& transport,
                                                            const app::AppHandle& app) {
  static std::atomic<bool> reported{false};
  auto ice = app->executors ? co_await async::run_blocking(app->executors->blocking(), [] { return rtc::prepare_ice(); })
                            : rtc::prepare_ice();
  if (ice) co_return std::nullopt;
  Error error(ice.error().message);
  (void)co_await send_msg(transport, wire::server_msg::Error{error.display()});
  if (reported.exchange(true)) co_return Result<>{};
  co_return fail(std::move(error));
}

void announce(const app::AppHandle& app, const std::string& peer) {
  system::notify(fmt::format("Удалённое подключение к экрану ({})", peer));
  ui::set_connected_peer(*app->ui, peer);
}

asio::awaitable<void> clean_up(transport::Transport& transport, const app::AppHandle& app, const Result<>& result) {
  input::release_mouse_buttons(*app->input);
  ui::set_connected_peer(*app->ui, std::nullopt);
  system::notify("Удалённый доступ отключён");
  if (!result) (void)co_await send_msg(transport, wire::server_msg::Error{result.error().display()});
  // The session's capture, encoder, peer connection and queues are gone.
  // Handing their pages back walks the arenas under their locks (16 ms as a
  // median on a loaded machine, 200 ms at worst), so it runs on the blocking
  // pool rather than holding up the other tasks of this context.
  asio::post(app->executors->blocking(), [] { system::return_freed_memory(); });
}

}  // namespace

asio::awaitable<Result<>> run_session(std::string peer, std::vector<wire::IceServer> ice,
                                      transport::Transport transport, app::AppHandle app, Admission admission) {
  // A label with a line break would add lines to the approval dialog, the
  // menu and the log.
  peer = text::one_line(peer, kMaxPeerLabel);
  auto timeline = std::make_shared<StartTimeline>();
  if (auto refused = co_await refuse_without_ice(transport, app); refused) co_return std::move(*refused);
  auto admitted = co_await admit(transport, app, peer, ice, admission);
  if (!admitted) co_return fail(admitted.error());
  if (!*admitted) co_return Result<>{};
  timeline->mark(StartTimeline::Step::admitted);
  transport.admitted();

  // Dropped with this frame: a newer session sees this one's end.
  auto [ended_tx, ended_rx] = async::make_one_shot();
  auto kick = co_await become_current(app, std::move(ended_rx));

  // Nothing is started for a viewer until its offer is here: one that signs
  // in and never offers (or only pings) costs no capture and no ICE agent.
  auto offer = co_await wait_for_offer(transport);
  if (auto* failed = std::get_if<PongFailed>(&offer)) co_return fail(std::move(failed->error));
  if (std::holds_alternative<ViewerLeft>(offer)) co_return Result<>{};
  timeline->mark(StartTimeline::Step::offer);
  auto& sdp = std::get<OfferArrived>(offer).sdp;

  // Capture starts now, held, while the answer is made and ICE and DTLS run:
  // the encoder's start-up and the first key frame are ready when the
  // connection comes up. It is let go on the pool however the session ends,
  // at the latest when the connection is not up in time.
  ReleasedOnPool<EarlyCapture> ahead{app->executors->blocking(), nullptr};
  if (choose_codec(sdp) == capture::VideoCodec::H264) ahead.item = start_capture_ahead(app);

  announce(app, peer);
  auto result = co_await run_webrtc_guarded(std::move(sdp), transport, app, ice, std::move(kick), timeline,
                                            std::move(ahead.item));
  co_await clean_up(transport, app, result);
  co_return result;
}

asio::awaitable<Result<>> run_webrtc(std::string offer, transport::Transport& transport, const app::AppHandle& state,
                                     const std::vector<wire::IceServer>& ice, async::OneShotReceiver kick_signal,
                                     std::shared_ptr<StartTimeline> timeline,
                                     std::shared_ptr<EarlyCapture> capture_ahead) {
  // The capture started ahead serves only an offer with H.264; it is let go
  // on the pool unless the control loop takes it over.
  ReleasedOnPool<EarlyCapture> ahead{state->executors->blocking(), std::move(capture_ahead)};
  if (ahead.item && choose_codec(offer) != ahead.item->request().codec)
    EarlyCapture::release(ahead.pool, std::move(ahead.item));

  auto negotiated = co_await negotiate(std::move(offer), state, ice);
  if (!negotiated) co_return fail(negotiated.error());
  if (auto r = co_await send_msg(transport, wire::server_msg::Answer{negotiated->answer}); !r) co_return r;
  if (timeline) timeline->mark(StartTimeline::Step::answer);
  negotiated->media.timeline = std::move(timeline);
  negotiated->media.early_capture = std::move(ahead.item);
  co_return co_await control_loop(std::move(negotiated->media), transport, state, std::move(kick_signal));
}

}  // namespace velorin::session
