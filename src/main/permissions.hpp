#pragma once
// The start-up permission step and the watcher that restarts the agent when a
// permission that was missing at start changes.
#include <filesystem>

namespace velorin::app {

// Checks and logs both permissions; when one is missing, asks for the missing
// ones and starts the watcher thread. Never fails.
void permission_step();
// Body of the detached watcher thread: never returns; exits the process with
// status 0 once the child's answer differs from the states at start.
[[noreturn]] void permission_watcher(std::filesystem::path exe, bool screen, bool accessibility);

}  // namespace velorin::app
