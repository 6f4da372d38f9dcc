/*
 * Reads HOME from the environment, refusing it when unset or not valid UTF-8.
 */
#include "util/home.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace velorin {

std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !text::is_utf8(home)) return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace velorin
