#pragma once
// Input events from the browser's data channels, tagged by "t".
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace velorin::wire {

namespace msg {

// Coordinates are fractions of the shared display, (0, 0) its top-left corner;
// the reader does not clamp them.
struct Move {
  double x = 0;
  double y = 0;
  bool operator==(const Move&) const = default;
};
// Button 0 is the left button, every other value the right one ("b").
struct Down {
  std::uint8_t button = 0;
  double x = 0;
  double y = 0;
  bool operator==(const Down&) const = default;
};
struct Up {
  std::uint8_t button = 0;
  double x = 0;
  double y = 0;
  bool operator==(const Up&) const = default;
};
// Scroll distances in pixels, any sign.
struct Wheel {
  double dx = 0;
  double dy = 0;
  bool operator==(const Wheel&) const = default;
};
// Text to type as it is ("s").
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
// Key name as the browser reports it ("k"), with the modifier names held.
struct Key {
  std::string name;
  std::vector<std::string> mods;
  bool operator==(const Key&) const = default;
};

}  // namespace msg

using Msg = std::variant<msg::Move, msg::Down, msg::Up, msg::Wheel, msg::Text, msg::Key>;

// Reads the bytes of one data-channel message (text or binary); they must be
// UTF-8. Pure; safe on any thread.
Result<Msg> parse_input_msg(std::string_view bytes);
Result<Msg> parse_input_msg(std::span<const std::uint8_t> bytes);

}  // namespace velorin::wire
