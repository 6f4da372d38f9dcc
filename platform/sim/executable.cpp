/*
 * Returns the running program's path from the /proc/self/exe link, or nothing on failure.
 */
#include "platform/executable.hpp"

namespace platform {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace platform
