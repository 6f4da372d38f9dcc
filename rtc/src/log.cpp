#include "log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace rtc {
namespace {

std::mutex& handler_mutex() {
  static std::mutex m;
  return m;
}

// Shared so that a handler being replaced stays alive for callers that
// already picked it up.
std::shared_ptr<const LogHandler>& handler_slot() {
  static std::shared_ptr<const LogHandler> slot;
  return slot;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "?";
}

}  // namespace

void set_log_handler(LogHandler handler) {
  std::lock_guard lock(handler_mutex());
  handler_slot() = handler ? std::make_shared<const LogHandler>(std::move(handler)) : nullptr;
}

namespace detail {

bool log_enabled(LogLevel level) {
  std::lock_guard lock(handler_mutex());
  return handler_slot() || level >= LogLevel::Warn;
}

void emit_log(LogLevel level, std::string_view target, std::string_view message) {
  std::shared_ptr<const LogHandler> handler;
  {
    std::lock_guard lock(handler_mutex());
    handler = handler_slot();
  }
  if (handler) {
    (*handler)(level, target, message);
  } else if (level >= LogLevel::Warn) {
    std::fprintf(stderr, "%.*s %.*s: %.*s\n", int(level_name(level).size()), level_name(level).data(),
                 int(target.size()), target.data(), int(message.size()), message.data());
  }
}

}  // namespace detail
}  // namespace rtc
