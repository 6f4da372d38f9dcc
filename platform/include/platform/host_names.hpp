#pragma once
// The names by which this Mac is reached on the local network without the
// ".local" suffix of multicast DNS: its local host name (what the sharing
// settings show and Bonjour announces). Any thread; reads nothing that
// changes while the program runs.
#include <string>
#include <vector>

namespace platform {

std::vector<std::string> local_host_names();

}  // namespace platform
