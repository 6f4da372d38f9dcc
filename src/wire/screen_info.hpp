#pragma once
// One display of the Mac as the "screens" message reports it.
#include <cstdint>

namespace velorin::wire {

struct ScreenInfo {
  std::uint32_t w = 0;  // width in points
  std::uint32_t h = 0;  // height in points
  bool main = false;    // the main display

  bool operator==(const ScreenInfo&) const = default;
};

}  // namespace velorin::wire
