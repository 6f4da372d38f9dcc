#include "session/warm_up.hpp"

#include <atomic>
#include <boost/asio/post.hpp>

#include "app/lockout.hpp"
#include "async/executors.hpp"
#include "rtc/peer_connection.hpp"

namespace velorin::session {

void prepare_for_viewers(const app::AppState& app) {
  static std::atomic<bool> started{false};
  if (app.executors == nullptr || started.exchange(true)) return;
  boost::asio::post(app.executors->blocking(), [] {
    app::prepare_hmac();
    // A library that cannot be loaded is reported by the session that needs
    // it, when its peer connection cannot be made.
    (void)rtc::prepare_ice();
  });
}

}  // namespace velorin::session
