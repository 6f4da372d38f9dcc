/*
 * Builds log text by streaming every argument into one string with a fold expression. log() asks
 * log_enabled first, so a level nobody receives formats nothing, and cat() builds the same kind of
 * text for error messages.
 */
#pragma once
// Internal logging: log(LogLevel::Warn, "rtc::ice", "text ", value, ...).
#include <sstream>
#include <string>
#include <string_view>

#include "rtc/log.hpp"

namespace rtc::detail {

void emit_log(LogLevel level, std::string_view target, std::string_view message);
bool log_enabled(LogLevel level);

template <typename... Args>
void log(LogLevel level, std::string_view target, const Args&... args) {
  if (!log_enabled(level)) return;
  std::ostringstream out;
  (out << ... << args);
  emit_log(level, target, out.str());
}

template <typename... Args>
std::string cat(const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  return out.str();
}

}  // namespace rtc::detail
