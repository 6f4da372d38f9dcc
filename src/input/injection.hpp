#pragma once
// Input injection: viewer events from the data channels posted as the Mac's
// own keyboard, pointer and scroll events, with double and triple clicks,
// drags and held buttons remembered in the shared `InputState`.
//
// Threads: any. Everything that posts takes the state's lock (or is called
// with it held), so events from all channels and sessions arrive in one order.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input/input_state.hpp"
#include "input/keymap.hpp"
#include "util/clock.hpp"
#include "wire/input_msg.hpp"
#include "wire/screen_info.hpp"

namespace velorin::input {

// Presses this close in time and place continue a click series.
inline constexpr auto kMultiClickInterval = std::chrono::milliseconds(450);
inline constexpr double kMultiClickDistance = 12;  // points, on each axis
inline constexpr double kMaxWheelDelta = 2000;     // pixels

// Fractions (0..1, clamped) of display `index` of the active list as global
// points: 0 the first, 1 the last point row or column. An index past the
// list (or a failed query) means the main display.
Point display_point(std::size_t index, double x, double y);

// The active displays in list order, sizes in whole points.
std::vector<wire::ScreenInfo> list_screens();

// Posts the release of every button still held, at the pointer, and forgets
// them. Takes the lock.
void release_mouse_buttons(InputState& state);

// One key press: modifiers down, the key down and up with their flags,
// modifiers up in reverse order; an unknown key is typed as text, without
// modifiers. Call with the state's lock held.
void press_key(std::string_view key, std::span<const std::string> mods);
// Types one character whatever the keyboard layout. Call with the lock held.
void type_unicode_char(char32_t c);

// Posts the events of one message for display `screen`, taking the lock. A
// press is timed by the monotonic clock read under the lock, or at `now`.
void inject(InputState& state, const wire::Msg& msg, std::size_t screen,
            std::optional<clock::time_point> now = std::nullopt);

// Parses one data-channel message and injects it for the display being
// shared; a message that does not parse is logged at debug level and dropped
// (false).
bool handle_input_message(InputState& state, std::string_view bytes);

}  // namespace velorin::input
