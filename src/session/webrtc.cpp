#include "session/session.hpp"

namespace velorin::session {

// The negotiation and control loop arrive with the WebRTC layer; until then a
// session that got its offer ends here with a clear error.
asio::awaitable<Result<>> run_webrtc(std::string offer, transport::Transport& transport, const AppHandle& state,
                                     const std::vector<wire::IceServer>& ice, async::OneShotReceiver kick_signal) {
  (void)offer;
  (void)transport;
  (void)state;
  (void)ice;
  (void)kick_signal;
  co_return fail("WebRTC пока не поддерживается этой сборкой");
}

}  // namespace velorin::session
