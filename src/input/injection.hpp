#pragma once
// Input injection: viewer events from the data channels posted as the Mac's
// own keyboard, pointer and scroll events.
#include "input/input_state.hpp"

namespace velorin::input {

// Posts the release of every button still held and forgets them.
void release_mouse_buttons(InputState& state);

}  // namespace velorin::input
