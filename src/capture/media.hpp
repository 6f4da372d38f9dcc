#pragma once
// What travels from capture to the session's RTP writer tasks, and the codec
// the negotiation settled for the video track.
#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace velorin::capture {

enum class VideoCodec { H264, Vp8 };

// "H264" or "Vp8", the names the session's codec log line prints.
constexpr std::string_view to_string(VideoCodec c) { return c == VideoCodec::H264 ? "H264" : "Vp8"; }

// One H.264 access unit in Annex B form: every NAL unit behind 00 00 00 01; a
// key frame begins with the SPS and then the PPS. It may be empty (nothing
// usable came out of the encoder) and is still sent.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  // Presentation time on the 90 kHz RTP clock; steps between frames vary.
  std::uint32_t timestamp = 0;
};

// One Opus packet of 20 ms of 48 kHz stereo sound (at most 4000 bytes).
struct AudioPacket {
  std::vector<std::uint8_t> data;
  // Position of the packet's first sample on the 48 kHz RTP clock.
  std::uint32_t timestamp = 0;
};

}  // namespace velorin::capture

template <>
struct fmt::formatter<velorin::capture::VideoCodec> : fmt::formatter<std::string_view> {
  auto format(velorin::capture::VideoCodec c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velorin::capture::to_string(c), ctx);
  }
};
