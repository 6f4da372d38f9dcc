#pragma once
// The user's home folder, as the environment names it. Any thread.
#include <filesystem>
#include <optional>

namespace velorin {

// $HOME when it is set and valid UTF-8; nullopt otherwise, so that each
// caller picks its own fallback.
std::optional<std::filesystem::path> home_folder();

}  // namespace velorin
