#pragma once
// RTP pieces of the session's media tasks: where sequence numbers start, and
// the splicing of successive ffmpeg streams into one continuous stream on the
// video track. Headers are read and written by rtc/rtp.hpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velorin::session {

// The first sequence number of a stream: the upper 16 bits of its SSRC.
inline std::uint16_t first_sequence(std::uint32_t ssrc) { return static_cast<std::uint16_t>(ssrc >> 16); }

// 90000 / R with R = fps clamped to 10..120: one frame on the video clock.
std::uint32_t ts_step(std::uint32_t fps);

// Rewrites packets of successive ffmpeg children so that they continue one
// stream: each new SSRC continues at the last sequence number + 1 and one
// frame interval after the last timestamp; packets of replaced streams are
// dropped.
class RtpSplicer {
 public:
  RtpSplicer(std::uint32_t video_ssrc, std::uint8_t payload_type, std::uint32_t fps)
      : ssrc_(video_ssrc), payload_type_(payload_type), ts_step_(ts_step(fps)) {}

  // Rewrites the packet in place; false when it is to be dropped.
  bool rewrite(std::span<std::uint8_t> packet);

  // Replaced streams remembered, newest last; the oldest are forgotten past
  // kMaxRetired, so a sender that keeps inventing SSRCs cannot grow the list.
  static constexpr std::size_t kMaxRetired = 16;
  std::size_t retired_count() const { return retired_ssrcs_.size(); }

 private:
  std::uint32_t ssrc_;
  std::uint8_t payload_type_;
  std::uint32_t ts_step_;
  std::optional<std::uint32_t> source_ssrc_;
  std::vector<std::uint32_t> retired_ssrcs_;
  std::uint16_t seq_offset_ = 0;
  std::uint32_t ts_offset_ = 0;
  std::uint16_t last_seq_ = 0;
  std::uint32_t last_ts_ = 0;
};

// What the forwarder does with one datagram from its local socket: one that
// does not parse, or that did not come from the current ffmpeg child, is
// dropped; one longer than a track takes (1500 bytes) is dropped and
// reported; the rest go through the splicer, which rewrites them in place for
// the track.
enum class Forward { Send, Drop, TooLong };
inline constexpr std::size_t kMaxForwardedPacket = 1500;
Forward forward_datagram(RtpSplicer& splicer, std::span<std::uint8_t> datagram, bool from_child);

// The session's SSRCs: the low 32 bits of the wall clock in nanoseconds XOR
// 0x5EED1234 (0x5EED1234 before the epoch), and that XOR 0x0A0D10A0.
std::uint32_t video_ssrc_at(std::chrono::system_clock::time_point wall_clock);
inline std::uint32_t video_ssrc_from_clock() { return video_ssrc_at(std::chrono::system_clock::now()); }
inline std::uint32_t audio_ssrc_for(std::uint32_t video_ssrc) { return video_ssrc ^ 0x0A0D10A0u; }

}  // namespace velorin::session
