/*
 * Sends log messages to the handler given to set_log_handler or, when there is none, prints Warn
 * and Error to stderr. The handler sits in a shared_ptr slot behind one mutex. emit_log copies the
 * pointer under the lock and calls it after the lock is released, so a slow handler never blocks a
 * replacement. log_enabled answers false for Debug and Info when there is no handler, which lets
 * callers skip formatting text nobody would see.
 */
#include "log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/thread_safety.hpp"

namespace rtc {
namespace {

base::Mutex& handler_mutex() {
  static base::Mutex m;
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
  base::MutexLock lock(handler_mutex());
  // An empty handler clears the slot, which brings back the stderr fallback for Warn and Error.
  handler_slot() = handler ? std::make_shared<const LogHandler>(std::move(handler)) : nullptr;
}

namespace detail {

bool log_enabled(LogLevel level) {
  base::MutexLock lock(handler_mutex());
  return handler_slot() || level >= LogLevel::Warn;
}

void emit_log(LogLevel level, std::string_view target, std::string_view message) {
  std::shared_ptr<const LogHandler> handler;
  {
    base::MutexLock lock(handler_mutex());
    handler = handler_slot();
  }
  if (handler) {
    (*handler)(level, target, message);
  } else if (level >= LogLevel::Warn) {
    // The %.*s form prints each string_view by its length, so none of them needs a terminating
    // null.
    std::fprintf(stderr, "%.*s %.*s: %.*s\n", int(level_name(level).size()), level_name(level).data(),
                 int(target.size()), target.data(), int(message.size()), message.data());
  }
}

}  // namespace detail
}  // namespace rtc
