#pragma once
// What input injection remembers across messages and data channels, for the
// whole program: the last press (double and triple clicks), the pointer, the
// held buttons, and which display is being shared.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "util/clock.hpp"

namespace velorin::input {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct InputState {
  explicit InputState(std::size_t screen) : current_screen(screen) {}

  struct Clicks {
    std::optional<clock::time_point> last_down_at;
    Point last_down_pos;
    bool last_down_right = false;
    std::int64_t click_count = 0;
    Point pointer;
    bool left_held = false;
    bool right_held = false;
  };

  std::mutex mutex;  // guards `clicks`
  Clicks clicks;
  // Index into the active display list; relaxed loads and stores.
  std::atomic<std::size_t> current_screen;
};

}  // namespace velorin::input
