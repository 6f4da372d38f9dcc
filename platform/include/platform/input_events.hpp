#pragma once
// Synthetic input: mouse, keyboard and scroll-wheel events created here and
// posted to the HID event tap, where the system treats them like a local
// mouse and keyboard. Posting needs the accessibility permission; without it
// the system drops the events silently.
//
// Creating may fail ("no event", an empty optional); the caller then posts
// nothing. Events are small values owned by the caller; posting does not keep
// them. Every call is cheap, synchronous and safe from any thread; events
// posted from one thread arrive in the order posted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace platform::input {

// Event type codes of the window server.
enum class EventType : std::uint32_t {
  left_mouse_down = 1,
  left_mouse_up = 2,
  right_mouse_down = 3,
  right_mouse_up = 4,
  mouse_moved = 5,
  left_mouse_dragged = 6,
  right_mouse_dragged = 7,
  key_down = 10,
  key_up = 11,
  scroll_wheel = 22,
};

enum class MouseButton : std::uint32_t { left = 0, right = 1 };

enum class ScrollUnit : std::uint32_t { pixel = 0, line = 1 };

enum class EventTap : std::uint32_t { hid = 0 };

// Modifier flags of an event.
namespace flags {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alternate = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
}  // namespace flags

// A location in global display coordinates, in points.
struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// The most UTF-16 code units a keyboard event carries.
inline constexpr std::size_t kMaxUnicodeUnits = 20;

class Event {
 public:
  EventType type() const { return type_; }

  // Mouse events: the click state (1 single, 2 double, 3 triple click).
  void set_click_state(std::int64_t clicks) { click_state_ = clicks; }
  void set_flags(std::uint64_t f) { flags_ = f; }
  // Keyboard events: the text the key produces, replacing what the key code
  // would type. Units past kMaxUnicodeUnits are dropped.
  void set_unicode_string(std::span<const char16_t> units);

  MouseButton button() const { return button_; }
  Point location() const { return location_; }
  std::int64_t click_state() const { return click_state_; }
  std::uint64_t flags() const { return flags_; }
  std::uint16_t key_code() const { return key_code_; }
  std::span<const char16_t> unicode_string() const { return {units_.data(), unit_count_}; }
  ScrollUnit scroll_unit() const { return scroll_unit_; }
  std::uint32_t wheel_count() const { return wheel_count_; }
  // Wheel 1 is vertical, wheel 2 horizontal, wheel 3 depth.
  std::array<std::int32_t, 3> wheels() const { return wheels_; }

 private:
  friend std::optional<Event> create_mouse_event(EventType, Point, MouseButton);
  friend std::optional<Event> create_keyboard_event(std::uint16_t, bool);
  friend std::optional<Event> create_scroll_wheel_event(ScrollUnit, std::uint32_t, std::int32_t, std::int32_t,
                                                        std::int32_t);
  Event() = default;

  EventType type_ = EventType::mouse_moved;
  MouseButton button_ = MouseButton::left;
  Point location_;
  std::int64_t click_state_ = 0;
  std::uint64_t flags_ = 0;
  std::uint16_t key_code_ = 0;
  std::array<char16_t, kMaxUnicodeUnits> units_{};
  std::size_t unit_count_ = 0;
  ScrollUnit scroll_unit_ = ScrollUnit::pixel;
  std::uint32_t wheel_count_ = 0;
  std::array<std::int32_t, 3> wheels_{};
  // The back-end's own event object; the simulated Mac has none.
  std::shared_ptr<void> native_;
};

// `type` must be one of the seven mouse types.
std::optional<Event> create_mouse_event(EventType type, Point location, MouseButton button);
// A key-down or key-up of a virtual key code.
std::optional<Event> create_keyboard_event(std::uint16_t virtual_key, bool key_down);
// `wheel_count` wheels (1 to 3) with their deltas in `unit`s.
std::optional<Event> create_scroll_wheel_event(ScrollUnit unit, std::uint32_t wheel_count, std::int32_t wheel1,
                                               std::int32_t wheel2, std::int32_t wheel3);

void post(EventTap tap, const Event& event);

}  // namespace platform::input
