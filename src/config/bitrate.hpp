#pragma once
// The video bit rate of the settings: the text as given (ffmpeg reads it in
// its own syntax) and the number of bits per second the native encoder and
// the control loop use, read once when the settings are loaded.
#include <cstdint>
#include <string_view>

namespace velorin::config {

inline constexpr std::uint32_t kMinBitrate = 500'000;
inline constexpr std::uint32_t kMaxBitrate = 50'000'000;
inline constexpr std::uint32_t kDefaultBitrate = 8'000'000;

// "8M", "2.5m", "300k", "6000000": bits per second, clamped to 500 kbit/s ..
// 50 Mbit/s; 8 Mbit/s when the text is no number. Pure.
std::uint32_t parse_bitrate(std::string_view text);
// Whether `parse_bitrate` reads a number in the text (rather than falling
// back to 8 Mbit/s). Pure.
bool bitrate_is_number(std::string_view text);

}  // namespace velorin::config
