#pragma once
// One-time set-ups that every viewer's session needs and that cost the most
// the first time: HMAC-SHA256 in the crypto library (a millisecond or more,
// about 2 MB kept afterwards) and the WebRTC layer's ICE libraries (some
// 20 ms to load, several MB mapped). Neither happens at start, so a host that
// nobody connects to does not carry them; both begin on the blocking pool as
// soon as a viewer shows up (asks for the page, or opens a session), so that
// they are done, or nearly, by the time the viewer has signed in.
//
// Threads: any; returns at once. The set-ups run once per process.
#include "app/app_state.hpp"

namespace velorin::session {

void prepare_for_viewers(const app::AppState& app);

}  // namespace velorin::session
