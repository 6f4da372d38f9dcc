// The journal line of a posted event: one JSON object, fields by kind.
#include <cstdio>
#include <string>

#include "base/utf8.hpp"
#include "platform/input_sim.hpp"

namespace platform::input::sim {
namespace {

// Any value not listed here is named "unknown".
const char* type_name(EventType t) {
  switch (t) {
    case EventType::left_mouse_down:
      return "left_mouse_down";
    case EventType::left_mouse_up:
      return "left_mouse_up";
    case EventType::right_mouse_down:
      return "right_mouse_down";
    case EventType::right_mouse_up:
      return "right_mouse_up";
    case EventType::mouse_moved:
      return "mouse_moved";
    case EventType::left_mouse_dragged:
      return "left_mouse_dragged";
    case EventType::right_mouse_dragged:
      return "right_mouse_dragged";
    case EventType::key_down:
      return "key_down";
    case EventType::key_up:
      return "key_up";
    case EventType::scroll_wheel:
      return "scroll_wheel";
  }
  return "unknown";
}

// The units as a JSON string; lone surrogates become U+FFFD.
std::string json_text(const std::u16string& units) {
  std::string utf8;
  // Code points in D800–DFFF, that is unpaired surrogates, are replaced before being encoded as
  // UTF-8.
  for (char32_t c : base::decode_utf16(units)) base::append_utf8(utf8, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
  std::string out;
  base::append_json_string(out, utf8);
  return out;
}

}  // namespace

// A fixed head written with snprintf carries the sequence, time, type name, numeric type,
// delivery, position and flags. %.17g prints the doubles with enough digits to round-trip. Fields
// for the event's kind follow.
std::string to_json(const PostedEvent& e) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                R"({"seq":%llu,"t_ns":%lld,"type":"%s","code":%u,"delivered":%s,"x":%.17g,"y":%.17g,"flags":%llu)",
                static_cast<unsigned long long>(e.sequence), static_cast<long long>(e.timestamp_ns), type_name(e.type),
                static_cast<unsigned>(e.type), e.delivered ? "true" : "false", e.location.x, e.location.y,
                static_cast<unsigned long long>(e.flags));
  std::string out = buf;
  // Key events add the key code, the raw UTF-16 units and their decoded text. Scroll events add
  // the unit, the wheel count and all three deltas. Every other type gets its button and click
  // count.
  switch (e.type) {
    case EventType::key_down:
    case EventType::key_up: {
      out += ",\"key\":" + std::to_string(e.key_code) + ",\"units\":[";
      // Units {104,105} are written as "units":[104,105], with no leading comma.
      for (std::size_t i = 0; i < e.unicode.size(); ++i)
        out += (i ? "," : "") + std::to_string(static_cast<unsigned>(e.unicode[i]));
      out += "],\"text\":" + json_text(e.unicode);
      break;
    }
    case EventType::scroll_wheel:
      out += ",\"unit\":" + std::to_string(static_cast<unsigned>(e.scroll_unit)) +
             ",\"wheels\":" + std::to_string(e.wheel_count) + ",\"deltas\":[" + std::to_string(e.wheels[0]) + "," +
             std::to_string(e.wheels[1]) + "," + std::to_string(e.wheels[2]) + "]";
      break;
    default:
      out += ",\"button\":" + std::to_string(static_cast<unsigned>(e.button)) +
             ",\"clicks\":" + std::to_string(e.click_state);
  }
  // Closes the object without a newline; write_line adds one.
  return out + "}";
}

}  // namespace platform::input::sim
