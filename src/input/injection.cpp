#include "input/injection.hpp"

#include "platform/input_events.hpp"

namespace velorin::input {

namespace pin = platform::input;

void release_mouse_buttons(InputState& state) {
  std::lock_guard lock(state.mutex);
  auto& c = state.clicks;
  const pin::Point at{c.pointer.x, c.pointer.y};
  auto release = [&](pin::EventType type, pin::MouseButton button) {
    if (auto e = pin::create_mouse_event(type, at, button)) {
      e->set_click_state(1);
      pin::post(pin::EventTap::hid, *e);
    }
  };
  if (c.left_held) {
    c.left_held = false;
    release(pin::EventType::left_mouse_up, pin::MouseButton::left);
  }
  if (c.right_held) {
    c.right_held = false;
    release(pin::EventType::right_mouse_up, pin::MouseButton::right);
  }
}

}  // namespace velorin::input
