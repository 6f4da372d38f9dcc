#include "session/session.hpp"

#include "input/injection.hpp"
#include "session/auth.hpp"
#include "session/early_ice.hpp"
#include "system/memory.hpp"
#include "system/system.hpp"
#include "util/log.hpp"

namespace velorin::session {
namespace {
const log::Target logger("velorin::session");
}

asio::awaitable<Result<>> run_session(std::string peer, std::vector<wire::IceServer> ice,
                                      transport::Transport transport, app::AppHandle app, bool relayed, bool owner) {
  if (owner) {
    logger.info("вход владельца аккаунта без PIN ({})", peer);
    if (auto r = co_await send_msg(transport, wire::server_msg::AuthOk{ice}); !r) co_return r;
  } else {
    auto admitted = co_await authenticate(transport, app, peer, ice, relayed);
    if (!admitted) co_return fail(admitted.error());
    if (!*admitted) co_return Result<>{};
  }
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

  // Become the current session; the one admitted before is told to go.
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

  std::string offer;
  for (;;) {
    auto next = co_await clock::with_timeout(transport.recv(), kOfferWait);
    // Silence, the end of the channel or an unreadable text end the session
    // quietly.
    if (!next || !*next || !**next) co_return Result<>{};
    const auto& msg = ***next;
    if (const auto* o = std::get_if<wire::client_msg::Offer>(&msg)) {
      offer = o->sdp;
      break;
    }
    if (std::holds_alternative<wire::client_msg::Ping>(msg)) {
      if (auto r = co_await send_msg(transport, wire::server_msg::Pong{}); !r) co_return r;
    }
  }

  system::notify(fmt::format("Удалённое подключение к экрану ({})", peer));
  ui::set_connected_peer(*app->ui, peer);

  // Whatever way the WebRTC part ends, an exception (out of memory, say)
  // included, the clean-up below runs and the viewer hears why.
  Result<> result;
  try {
    result = co_await run_webrtc(std::move(offer), transport, app, ice, std::move(kick_rx), early);
  } catch (const std::exception& e) {
    result = fail("сессия прервана: {}", e.what());
  }

  input::release_mouse_buttons(*app->input);
  ui::set_connected_peer(*app->ui, std::nullopt);
  system::notify("Удалённый доступ отключён");
  if (!result) (void)co_await send_msg(transport, wire::server_msg::Error{result.error().display()});
  // The session's capture, encoder, peer connection and queues are gone.
  system::return_freed_memory();
  co_return result;
}

}  // namespace velorin::session
