#pragma once
// The simulated Mac's own settings and inspection hooks. Everything here is
// specific to the simulation; product code never includes this header.
//
//   VELORIN_SIM_DIR          directory for the simulation's state and journals
//                            (permissions, dialog, programs.jsonl, input.jsonl,
//                            screen.sock for the ffmpeg stand-in,
//                            pasteboard.txt, window PNGs); unset: nothing is
//                            written and everything is granted
//   VELORIN_SIM_PERMISSIONS  "S A": the initial screen-recording and
//                            accessibility states as 1 or 0 (default "1 1");
//                            the file $VELORIN_SIM_DIR/permissions, when it
//                            exists, overrides it and is read at every check
//                            The file clock-offset there (seconds) moves the
//                            monotonic clock forward.
//   VELORIN_SIM_PROGRAMS     directory of the system-program stand-ins
//   VELORIN_SIM_LOCAL_HOST_NAME  the Mac's local host name (default
//                            "Simulated-Mac"), see host_names.hpp
//
// Displays (VELORIN_SIM_DISPLAYS): displays_sim.hpp. Screen, sound, encoder and
// capture failures (VELORIN_SIM_CAPTURE_FAIL): capture_sim.hpp. The input
// journal: input_sim.hpp.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::sim {

std::optional<std::filesystem::path> state_dir();
// Sets the permission states (writes $VELORIN_SIM_DIR/permissions when the
// directory is set, else changes them in this process only).
void set_permissions(bool screen, bool accessibility);
// How many times each permission was requested in this process.
int screen_capture_requests();
int accessibility_requests();
// Moves this process's monotonic clock forward (see platform/clock.hpp);
// the file $VELORIN_SIM_DIR/clock-offset does the same from outside.
void advance_clock(std::chrono::nanoseconds d);
// Appends one JSON line to a journal file in the state directory.
void journal(const std::string& file, const std::string& json_line);

}  // namespace platform::sim
