#pragma once
// The monotonic clock. On the simulated Mac tests may move it forward (see
// sim.hpp), so code that waits on it must re-check the time it reads here
// rather than trust one long timer: `clock_can_jump` says when that is needed.
#include <chrono>

namespace platform {

std::chrono::steady_clock::time_point monotonic_now();
bool clock_can_jump();

}  // namespace platform
