#pragma once
// The session after the answer: serves the viewer's messages, starts capture
// and the media tasks when the connection comes up, and ends the session in
// a fixed order on the first end condition.
#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "async/sync.hpp"
#include "session/negotiation.hpp"
#include "transport/transport.hpp"

namespace velorin::session {

inline constexpr auto kConnectDeadline = std::chrono::seconds(40);
inline constexpr std::uint32_t kMinBitrate = 500000;

// The bit rate a "bitrate" message asks for, kept within 500000..max.
std::uint32_t clamp_bitrate(std::uint32_t requested, std::uint32_t max_bitrate);

boost::asio::awaitable<Result<>> control_loop(SessionMedia media, transport::Transport& transport,
                                              const app::AppHandle& state, async::OneShotReceiver kick_signal);

}  // namespace velorin::session
