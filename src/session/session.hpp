#pragma once
// One viewer's session from its first message to its end, the same for local
// and relayed viewers: admission, displacing the session admitted before,
// the wait for the offer, the WebRTC part, and the clean-up. Runs on the
// task that awaits it, on one worker context from start to end; the session
// owns its Transport.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "session/admission.hpp"
#include "transport/transport.hpp"
#include "wire/ice_server.hpp"

namespace velorin::session {

namespace asio = boost::asio;

// The longest wait of a newly admitted session for the one before it to end.
inline constexpr auto kKickPause = std::chrono::milliseconds(500);
inline constexpr auto kOfferWait = std::chrono::seconds(30);
// The longest viewer label, in characters, shown in dialogs, the menu,
// notifications and the log.
inline constexpr std::size_t kMaxPeerLabel = 64;

// `peer` is the viewer's label; a relay chooses part of it, so it is made
// one clean line of at most kMaxPeerLabel characters before any use.
// Success also when the viewer was turned away or left early; an error only
// when a send failed before the WebRTC part or the WebRTC part failed (the
// viewer then got "error" with it).
asio::awaitable<Result<>> run_session(std::string peer, std::vector<wire::IceServer> ice,
                                      transport::Transport transport, app::AppHandle app, Admission admission);

class StartTimeline;
class EarlyCapture;

// The WebRTC part: negotiation with the viewer's offer, the answer, then the
// control loop until the session ends. `timeline`, when given, gets the
// session's start marks. `capture_ahead`, when given, is a held native
// capture started as the offer came (see EarlyCapture): taken over when the
// offer has H.264, let go otherwise.
asio::awaitable<Result<>> run_webrtc(std::string offer, transport::Transport& transport, const app::AppHandle& state,
                                     const std::vector<wire::IceServer>& ice, async::OneShotReceiver kick_signal,
                                     std::shared_ptr<StartTimeline> timeline = nullptr,
                                     std::shared_ptr<EarlyCapture> capture_ahead = nullptr);

}  // namespace velorin::session
