/*
 * Reaches the operating system by starting programs through the process helpers, each resolved
 * through platform::program_path first. Notifications and opening a target use detached starts
 * that nobody waits for; run_checked and run_and_wait spawn a child and block until it ends. No
 * state is kept here beyond the logger.
 */
#include "system/system.hpp"

#include "platform/programs.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velorin::system {
namespace {
const log::Target logger("velorin");
}

// Builds an AppleScript string literal: every backslash is dropped and each double quote becomes a
// single quote, so the text cannot end the literal early; for example a"b\c becomes a'bc.
std::string notification_script(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (char c : text) {
    if (c == '\\') continue;
    safe += c == '"' ? '\'' : c;
  }
  return fmt::format("display notification \"{}\" with title \"Velorin\"", safe);
}

void notify(std::string_view text) {
  // The script is started detached, so the caller never waits for the notification, and the text
  // is logged whatever the start gave.
  process::start_detached(platform::program_path("/usr/bin/osascript"), {"-e", notification_script(text)});
  logger.info("{}", text);
}

void open_with_system(std::string_view target) {
  process::start_detached(platform::program_path("/usr/bin/open"), {std::string(target)});
}

std::string link_url(std::string_view relay, std::string_view token) {
  std::string page = text::replace_first(text::replace_first(relay, "wss://", "https://"), "ws://", "http://");
  return fmt::format("{}/d/{}", page, token);
}

// A spawn or wait error is passed up as it is; otherwise any status but a clean zero exit becomes
// an error naming the program and its status.
Result<> run_checked(std::string_view mac_program, const std::vector<std::string>& args) {
  auto pid = process::spawn(platform::program_path(mac_program), args);
  if (!pid) return fail(pid.error());
  auto status = process::wait(*pid);
  if (!status) return fail(status.error());
  if (process::exited_ok(*status)) return {};
  return fail("{} завершился с {}", mac_program, process::describe_status(*status));
}

void run_and_wait(std::string_view mac_program, const std::vector<std::string>& args) {
  // A failed spawn and the wait's result are both ignored, but a started child is still waited
  // for.
  if (auto pid = process::spawn(platform::program_path(mac_program), args)) (void)process::wait(*pid);
}

}  // namespace velorin::system
