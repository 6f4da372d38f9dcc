#include "config/bitrate.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "util/text.hpp"

namespace velorin::config {
namespace {

// A decimal number as a float parser reads it: optional sign, digits with an
// optional fraction, an optional exponent. Words such as "inf" or "nan" are
// not numbers here.
std::optional<double> parse_decimal(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.'))
    return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as the float parse does.
    std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return s.front() == '-' ? -v : v;
}

std::uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The number in a bit-rate text, with its unit applied; nothing when the
// text holds no number.
std::optional<double> bitrate_number(std::string_view text) {
  std::string_view s = text::trim(text);
  double multiplier = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'k':
      case 'K':
        multiplier = 1000;
        s.remove_suffix(1);
        break;
      case 'm':
      case 'M':
        multiplier = 1000000;
        s.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  auto value = parse_decimal(s);
  if (!value) return std::nullopt;
  return *value * multiplier;
}

}  // namespace

std::uint32_t parse_bitrate(std::string_view text) {
  auto value = bitrate_number(text);
  if (!value) return kDefaultBitrate;
  return std::clamp(saturate_u32(*value), kMinBitrate, kMaxBitrate);
}

bool bitrate_is_number(std::string_view text) { return bitrate_number(text).has_value(); }

}  // namespace velorin::config
