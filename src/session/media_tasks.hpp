#pragma once
// The session's media pumps: encoded frames and Opus packets onto the tracks,
// and ffmpeg's RTP from the local socket onto the video track. Each runs on
// the session's context until its input ends, its first write fails, or the
// session cancels it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "async/queue.hpp"
#include "capture/media.hpp"
#include "rtc/track.hpp"
#include "session/ffmpeg_inlet.hpp"
#include "session/rtp.hpp"
#include "session/start_timeline.hpp"

namespace velorin::session {

// The frames go to the track whole: it cuts them into packets, numbers them
// from the first sequence number the negotiation gave it, and stamps them
// with the negotiated payload type and its SSRC. The first frame written is
// marked on `timeline` (may be null), as is ffmpeg's first forwarded packet.
boost::asio::awaitable<void> video_rtp_task(async::Receiver<capture::EncodedFrame> frames,
                                            std::shared_ptr<rtc::LocalTrack> track,
                                            std::shared_ptr<StartTimeline> timeline = nullptr);
boost::asio::awaitable<void> audio_rtp_task(async::Receiver<capture::AudioPacket> packets,
                                            std::shared_ptr<rtc::LocalTrack> track);
// Datagrams longer than an RTP packet may be (1500 bytes) are dropped with a
// warning; datagrams from anyone but the current ffmpeg child are dropped
// quietly. `inlet` is shared with the control loop on the same context, which
// points it at each new child.
boost::asio::awaitable<void> rtp_forward_task(std::shared_ptr<FfmpegInlet> inlet,
                                              std::shared_ptr<rtc::LocalTrack> track, std::uint32_t ssrc,
                                              std::uint32_t fps, std::uint8_t payload_type,
                                              std::shared_ptr<StartTimeline> timeline = nullptr);

}  // namespace velorin::session
