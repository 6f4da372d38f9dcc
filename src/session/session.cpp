#include "session/session.hpp"

#include <variant>

#include "input/injection.hpp"
#include "session/auth.hpp"
#include "session/control_loop.hpp"
#include "session/early_ice.hpp"
#include "session/negotiation.hpp"
#include "session/warm_up.hpp"
#include "system/memory.hpp"
#include "system/system.hpp"
#include "util/log.hpp"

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

// Makes this the current session: the one admitted before is told to go and
// given a moment. Gives this session's own kick signal.
asio::awaitable<async::OneShotReceiver> become_current(const app::AppHandle& app) {
  auto [kick_tx, kick_rx] = async::make_one_shot();
  std::optional<async::OneShotSender> previous;
  {
    auto slot = co_await app->current_kick.lock();
    previous = std::exchange(*slot, std::move(kick_tx));
  }
  if (previous) {
    previous->fire();
    co_await clock::sleep_for(kKickPause);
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
    auto next = co_await clock::with_timeout(transport.recv(), kOfferWait);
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
                                             async::OneShotReceiver kick, std::shared_ptr<EarlyIce> early) {
  try {
    co_return co_await run_webrtc(std::move(offer), transport, app, ice, std::move(kick), std::move(early));
  } catch (const std::exception& e) {
    co_return fail("сессия прервана: {}", e.what());
  }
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
  system::return_freed_memory();
}

}  // namespace

asio::awaitable<Result<>> run_session(std::string peer, std::vector<wire::IceServer> ice,
                                      transport::Transport transport, app::AppHandle app, Admission admission) {
  auto admitted = co_await admit(transport, app, peer, ice, admission);
  if (!admitted) co_return fail(admitted.error());
  if (!*admitted) co_return Result<>{};
  transport.admitted();
  // From here on the session will negotiate: gathering starts now, during the
  // pause below and while the browser makes its offer. It is let go (closed
  // on the pool) however the session ends; run_webrtc takes it over. With a
  // fixed UDP port it waits for the offer as before: a session still waiting
  // for its offer must not hold the one port that a newer session needs.
  auto& pool = app->executors->blocking();
  std::shared_ptr<EarlyIce> early;
  if (app->config.udp_port == 0) early = EarlyIce::start(pool, peer_configuration(ice, 0));
  struct Release {
    asio::thread_pool& pool;
    std::shared_ptr<EarlyIce>& early;
    ~Release() { EarlyIce::release(pool, std::move(early)); }
  } release{pool, early};

  auto kick = co_await become_current(app);

  auto offer = co_await wait_for_offer(transport);
  if (auto* failed = std::get_if<PongFailed>(&offer)) co_return fail(std::move(failed->error));
  if (std::holds_alternative<ViewerLeft>(offer)) co_return Result<>{};

  announce(app, peer);
  auto result = co_await run_webrtc_guarded(std::move(std::get<OfferArrived>(offer).sdp), transport, app, ice,
                                            std::move(kick), early);
  co_await clean_up(transport, app, result);
  co_return result;
}

asio::awaitable<Result<>> run_webrtc(std::string offer, transport::Transport& transport, const app::AppHandle& state,
                                     const std::vector<wire::IceServer>& ice, async::OneShotReceiver kick_signal,
                                     std::shared_ptr<EarlyIce> early) {
  auto negotiated = co_await negotiate(std::move(offer), state, ice, std::move(early));
  if (!negotiated) co_return fail(negotiated.error());
  if (auto r = co_await send_msg(transport, wire::server_msg::Answer{negotiated->answer}); !r) co_return r;
  co_return co_await control_loop(std::move(negotiated->media), transport, state, std::move(kick_signal));
}

}  // namespace velorin::session
