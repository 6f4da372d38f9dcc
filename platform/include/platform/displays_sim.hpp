#pragma once
// The simulated Mac's display configuration, for tests and for whoever runs
// the host on the simulation. Product code never includes this header.
//
// A configuration is a comma-separated list of displays, each "WxH" in points,
// optionally followed by "@X,Y" (its origin in global points, default 0,0 for
// the first and right of the previous one otherwise) and "#ID" (its
// identifier, default its position in the list plus 1). The main display is
// the one whose origin is 0,0, else the first. Example:
// "1512x982,1920x1080@1512,0".
//
// Sources, later ones winning: the default (one 1512x982 display), the
// environment variable VELORIN_SIM_DISPLAYS, `set_displays` in this process,
// and the file $VELORIN_SIM_DIR/displays, which is read again whenever it
// changes, so a test can plug in a display while the host runs. A text that
// does not parse leaves the previous source in force.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/displays.hpp"

namespace platform::sim {

std::expected<std::vector<Display>, std::string> parse_displays(std::string_view config);
// Writes $VELORIN_SIM_DIR/displays when the directory is set, else changes
// the configuration of this process.
void set_displays(std::string_view config);
// Makes the display-list query fail with `error` (nullopt: answer again).
void set_display_query_error(std::optional<DisplayError> error);
// Back to the default and environment configuration (in-process settings only).
void reset_displays();

}  // namespace platform::sim
