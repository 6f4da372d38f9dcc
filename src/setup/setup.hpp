#pragma once
// Installation as a per-user login agent: when started from an application
// bundle that the agent's property list does not name yet, the program copies
// the bundle into an Applications folder, writes the first env file and the
// property list, loads the agent and exits. Main thread, before any other
// thread exists; every program it runs is waited for.
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace velorin::setup {

inline constexpr const char* kAgentLabel = "com.velorin.agent";

std::filesystem::path home_dir();
std::filesystem::path plist_path();
std::filesystem::path data_dir();

// The bundle that holds the executable (…/X.app/Contents/MacOS/exe), if any.
std::optional<std::filesystem::path> is_app_bundle(const std::filesystem::path& exe);
// Whether the property list already names this executable.
bool plist_names(const std::filesystem::path& exe);
std::filesystem::path target_bundle(const std::filesystem::path& bundle);
std::string env_template();
std::string plist_text(const std::filesystem::path& exe, const std::filesystem::path& log_file);
Result<> install_agent(const std::filesystem::path& exe, const std::filesystem::path& bundle);

}  // namespace velorin::setup
