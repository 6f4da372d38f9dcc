#pragma once
// Media time as the capture and compression frameworks stamp it: a rational
// number of seconds, value / timescale. A timescale of 0 or less marks an
// invalid time (for example "no duration").
#include <cstdint>

namespace platform {

struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;

  bool valid() const { return timescale > 0; }
  double seconds() const { return valid() ? static_cast<double>(value) / timescale : 0.0; }
  static constexpr MediaTime invalid() { return {}; }
};

// The host clock every capture stamp is taken from: monotonic, nanoseconds
// (timescale 1000000000), never going back. Any thread.
MediaTime host_time_now();

}  // namespace platform
