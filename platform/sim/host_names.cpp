#include "platform/host_names.hpp"

#include <cstdlib>

namespace platform {

// The simulated Mac's local host name: VELORIN_SIM_LOCAL_HOST_NAME, by
// default "Simulated-Mac".
std::vector<std::string> local_host_names() {
  const char* env = std::getenv("VELORIN_SIM_LOCAL_HOST_NAME");
  return {env != nullptr && *env != '\0' ? env : "Simulated-Mac"};
}

}  // namespace platform
