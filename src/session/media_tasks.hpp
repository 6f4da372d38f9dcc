#pragma once
// The session's media pumps: encoded frames and Opus packets onto the tracks,
// and ffmpeg's RTP from the local socket onto the video track. Each runs on
// the session's context until its input ends, its first write fails, or the
// session cancels it.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "async/queue.hpp"
#include "capture/media.hpp"
#include "rtc/track.hpp"
#include "session/rtp.hpp"

namespace velorin::session {

boost::asio::awaitable<void> video_rtp_task(async::Receiver<capture::EncodedFrame> frames,
                                            std::shared_ptr<rtc::LocalTrack> track, std::uint32_t ssrc,
                                            std::uint8_t payload_type);
boost::asio::awaitable<void> audio_rtp_task(async::Receiver<capture::AudioPacket> packets,
                                            std::shared_ptr<rtc::LocalTrack> track, std::uint32_t ssrc,
                                            std::uint8_t payload_type);
// Datagrams longer than an RTP packet may be (1500 bytes) are dropped with a
// warning; datagrams from any sender but the pinned one are dropped quietly.
// `pin` is shared with the control loop on the same context.
boost::asio::awaitable<void> rtp_forward_task(boost::asio::ip::udp::socket socket,
                                              std::shared_ptr<rtc::LocalTrack> track, std::uint32_t ssrc,
                                              std::uint32_t fps, std::uint8_t payload_type,
                                              std::shared_ptr<SenderPin> pin);

}  // namespace velorin::session
