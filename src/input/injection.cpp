#include "input/injection.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "input/keymap.hpp"
#include "platform/displays.hpp"
#include "platform/input_events.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velorin::input {

namespace pin = platform::input;

namespace {

const log::Target logger("velorin::input");

constexpr std::size_t kMaxDisplays = 16;

void post_mouse(pin::EventType type, Point at, pin::MouseButton button, std::int64_t clicks) {
  if (auto e = pin::create_mouse_event(type, {at.x, at.y}, button)) {
    if (clicks != 0) e->set_click_state(clicks);
    pin::post(pin::EventTap::hid, *e);
  }
}

void post_key(const KeyEvent& k) {
  if (auto e = pin::create_keyboard_event(k.key_code, k.down)) {
    if (!k.text().empty()) e->set_unicode_string(k.text());
    e->set_flags(k.flags);
    pin::post(pin::EventTap::hid, *e);
  }
}

std::int32_t wheel_delta(double v) {
  return static_cast<std::int32_t>(std::trunc(std::clamp(v, -kMaxWheelDelta, kMaxWheelDelta)));
}

struct Injector {
  InputState::Clicks& c;
  std::size_t screen;
  clock::time_point now;

  void operator()(const wire::msg::Move& m) const {
    const Point p = display_point(screen, m.x, m.y);
    c.pointer = p;
    if (c.left_held)
      post_mouse(pin::EventType::left_mouse_dragged, p, pin::MouseButton::left, 0);
    else if (c.right_held)
      post_mouse(pin::EventType::right_mouse_dragged, p, pin::MouseButton::right, 0);
    else
      post_mouse(pin::EventType::mouse_moved, p, pin::MouseButton::left, 0);
  }

  void operator()(const wire::msg::Down& m) const {
    const bool right = m.button != 0;
    const Point p = display_point(screen, m.x, m.y);
    c.pointer = p;
    std::int64_t count = 1;
    if (c.last_down_at && c.last_down_right == right) {
      const auto since = std::max(now - *c.last_down_at, clock::duration::zero());
      if (since < kMultiClickInterval && std::abs(c.last_down_pos.x - p.x) < kMultiClickDistance &&
          std::abs(c.last_down_pos.y - p.y) < kMultiClickDistance)
        count = c.click_count % 3 + 1;
    }
    c.last_down_at = now;
    c.last_down_pos = p;
    c.last_down_right = right;
    c.click_count = count;
    (right ? c.right_held : c.left_held) = true;
    post_mouse(right ? pin::EventType::right_mouse_down : pin::EventType::left_mouse_down, p,
               right ? pin::MouseButton::right : pin::MouseButton::left, count);
  }

  void operator()(const wire::msg::Up& m) const {
    const bool right = m.button != 0;
    const Point p = display_point(screen, m.x, m.y);
    c.pointer = p;
    const std::int64_t count = c.last_down_at && c.click_count > 1 ? c.click_count : 1;
    (right ? c.right_held : c.left_held) = false;
    post_mouse(right ? pin::EventType::right_mouse_up : pin::EventType::left_mouse_up, p,
               right ? pin::MouseButton::right : pin::MouseButton::left, count);
  }

  void operator()(const wire::msg::Wheel& m) const {
    if (auto e = pin::create_scroll_wheel_event(pin::ScrollUnit::pixel, 2, wheel_delta(m.dy), wheel_delta(m.dx), 0))
      pin::post(pin::EventTap::hid, *e);
  }

  void operator()(const wire::msg::Text& m) const {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < kMaxTypedScalars && pos < m.text.size(); ++n) {
      const char32_t ch = text::next_scalar(m.text, pos);
      if (ch == U'\t')
        press_key("Tab", {});
      else if (ch == U'\n' || ch == U'\r')
        press_key("Enter", {});
      else
        type_unicode_char(ch);
    }
  }

  void operator()(const wire::msg::Key& m) const { press_key(m.name, m.mods); }
};

}  // namespace

Point display_point(std::size_t index, double x, double y) {
  platform::DisplayId id = 0;
  auto displays = platform::list_displays(kMaxDisplays);
  if (displays && index < displays->size())
    id = (*displays)[index].id;
  else
    id = platform::main_display();
  const platform::Bounds b = platform::display_bounds(id);
  return {b.x + std::clamp(x, 0.0, 1.0) * (b.width - 1), b.y + std::clamp(y, 0.0, 1.0) * (b.height - 1)};
}

std::vector<wire::ScreenInfo> list_screens() {
  const platform::DisplayId main = platform::main_display();
  std::vector<wire::ScreenInfo> out;
  auto displays = platform::list_displays(kMaxDisplays);
  if (!displays) return out;
  for (const auto& d : *displays) {
    const platform::Bounds b = platform::display_bounds(d.id);
    out.push_back({static_cast<std::uint32_t>(b.width), static_cast<std::uint32_t>(b.height), d.id == main});
  }
  return out;
}

void release_mouse_buttons(InputState& state) {
  std::lock_guard lock(state.mutex);
  auto& c = state.clicks;
  if (c.left_held) {
    c.left_held = false;
    post_mouse(pin::EventType::left_mouse_up, c.pointer, pin::MouseButton::left, 1);
  }
  if (c.right_held) {
    c.right_held = false;
    post_mouse(pin::EventType::right_mouse_up, c.pointer, pin::MouseButton::right, 1);
  }
}

void press_key(std::string_view key, std::span<const std::string> mods) {
  for (const auto& e : key_press_events(key, mods)) post_key(e);
}

void type_unicode_char(char32_t c) {
  for (const auto& e : unicode_char_events(c)) post_key(e);
}

void inject(InputState& state, const wire::Msg& msg, std::size_t screen, std::optional<clock::time_point> now) {
  std::lock_guard lock(state.mutex);
  std::visit(Injector{state.clicks, screen, now ? *now : clock::now()}, msg);
}

bool handle_input_message(InputState& state, std::string_view bytes) {
  auto msg = wire::parse_input_msg(bytes);
  if (!msg) {
    logger.debug("непонятное сообщение ввода: {}", msg.error().display());
    return false;
  }
  const std::size_t screen = state.current_screen.load(std::memory_order_relaxed);
  inject(state, *msg, screen);
  return true;
}

}  // namespace velorin::input
