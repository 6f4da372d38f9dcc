#pragma once
// The Mac's displays as the window server sees them. Coordinates are points in
// the global display space, whose origin is the top-left corner of the main
// display, y growing downwards; other displays may lie at negative positions.
//
// All calls are cheap, synchronous and safe from any thread; each answers the
// configuration of the moment (displays come and go while the program runs).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

namespace platform {

using DisplayId = std::uint32_t;
// A window-server error code (non-zero).
using DisplayError = std::int32_t;

struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Bounds&) const = default;
};

struct Display {
  DisplayId id = 0;
  Bounds bounds;
  bool main = false;
};

// The active displays in the window server's order, at most `max` of them.
std::expected<std::vector<Display>, DisplayError> list_displays(std::size_t max = 16);
// A display's bounds; all zero for an identifier that is not active.
Bounds display_bounds(DisplayId id);
// The display holding the menu bar; its bounds start at (0, 0).
DisplayId main_display();

}  // namespace platform
