#pragma once
// The WebRTC half of a session: codec choice from the offer, the peer
// connection with its tracks, one complete answer after a bounded wait for
// ICE gathering, and the payload types the answer settled.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "capture/media.hpp"
#include "rtc/peer_connection.hpp"
#include "session/peer_events.hpp"
#include "session/start_timeline.hpp"
#include "wire/ice_server.hpp"

namespace velorin::session {

namespace asio = boost::asio;

inline constexpr auto kGatheringWait = std::chrono::seconds(3);

// "H264/90000" anywhere in the offer, case-insensitively.
capture::VideoCodec choose_codec(std::string_view offer);
// Native capture, an "m=audio" line (as written) and "opus/48000" in any case.
bool choose_audio(std::string_view offer, bool native);
// The session's one video row, and Opus when there is sound.
rtc::Result<rtc::CodecTable> codec_table(capture::VideoCodec codec, bool audio);

class EarlyCapture;

struct SessionMedia {
  capture::VideoCodec codec = capture::VideoCodec::H264;
  bool audio = false;
  // Shared with blocking jobs that use it (they own what they touch).
  std::shared_ptr<rtc::PeerConnection> peer;
  async::Receiver<SessionEvent> events;
  std::shared_ptr<rtc::LocalTrack> video_track;
  std::shared_ptr<rtc::RtpSender> video_sender;
  std::uint32_t video_ssrc = 0;
  std::uint8_t video_payload_type = 0;
  std::shared_ptr<rtc::LocalTrack> audio_track;
  std::shared_ptr<rtc::RtpSender> audio_sender;
  std::uint32_t audio_ssrc = 0;
  std::uint8_t audio_payload_type = 0;
  // The session's start marks; may be null.
  std::shared_ptr<StartTimeline> timeline;
  // Capture started ahead of the connection, with its queues; may be null.
  std::shared_ptr<EarlyCapture> early_capture;
};

struct Negotiated {
  SessionMedia media;
  std::string answer;  // the complete answer, candidates included
};

// Builds the peer connection for `offer` with the viewer's ICE servers and
// waits at most kGatheringWait for gathering. Runs on the session's task;
// the name look-ups and the remote candidates go to the blocking pool with
// copies of what they use. The stack's own errors are not wrapped.
// The peer connection's configuration: the session's ICE servers as they
// are, and the UDP port on every IPv4 interface.
rtc::Configuration peer_configuration(const std::vector<wire::IceServer>& ice, std::uint16_t udp_port);

asio::awaitable<Result<Negotiated>> negotiate(std::string offer, const app::AppHandle& state,
                                              const std::vector<wire::IceServer>& ice);

}  // namespace velorin::session
