#pragma once
// System programs. The product names every Mac program by its absolute path
// ("/usr/bin/osascript"); this is the one place that turns such a path into
// the file this platform really runs. On the simulated Mac the paths resolve
// to the stand-ins of sim/ (VELORIN_SIM_PROGRAMS overrides their directory),
// so a Linux program of the same name is never run.
#include <string>
#include <string_view>

namespace platform {

std::string program_path(std::string_view mac_path);

}  // namespace platform
