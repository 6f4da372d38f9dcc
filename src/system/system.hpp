#pragma once
// Small services that reach the operating system: notifications, opening a
// URL, the cloud page address, and checked program runs. Stateless; callable
// from any thread.
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velorin::system {

// The AppleScript that shows a notification titled "Velorin".
std::string notification_script(std::string_view text);
// Posts a desktop notification and logs the text; does not wait.
void notify(std::string_view text);
// Opens the target in the default application; does not wait, reports nothing.
void open_with_system(std::string_view target);
// The cloud page for a token: "{relay with ws(s) made http(s)}/d/{token}".
std::string link_url(std::string_view relay, std::string_view token);
// Runs a Mac system program to its end; an error unless it exits with 0.
Result<> run_checked(std::string_view mac_program, const std::vector<std::string>& args);
// Runs a Mac system program to its end, ignoring how it went.
void run_and_wait(std::string_view mac_program, const std::vector<std::string>& args);

}  // namespace velorin::system
