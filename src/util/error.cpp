/*
 * Builds Error values: each one built through the string constructor records a backtrace when the
 * environment asks for it, context pushes the current message onto the front of the cause list,
 * and display and debug render that chain.
 */
#include "util/error.hpp"

#include <cstdlib>
#include <cstring>

#include <boost/stacktrace.hpp>

namespace velorin {
namespace {

bool backtrace_enabled() {
  // Read once: the setting belongs to the process, not to each error.
  static const bool enabled = [] {
    const char* v = std::getenv("VELORIN_BACKTRACE");
    // Only "1" or "full" switch it on; "0", "yes" or an empty value leave it off.
    return v != nullptr && (std::strcmp(v, "1") == 0 || std::strcmp(v, "full") == 0);
  }();
  return enabled;
}

std::string capture_backtrace() {
  if (!backtrace_enabled()) return {};
  // Skips the two innermost frames and keeps at most 64.
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(2, 64));
}

}  // namespace

Error::Error(std::string message) : message_(std::move(message)), backtrace_(capture_backtrace()) {}

Error Error::from(std::error_code ec) { return Error(ec.message()); }

Error Error::from_errno(int err) { return Error(std::strerror(err)); }

Error Error::context(std::string outer) && {
  // Causes run outermost first: "a" wrapped by context("b") becomes "b" with causes ["a"], then
  // context("c") gives "c" with ["b", "a"], shown as "c: b: a"; the backtrace stays that of the
  // first error.
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  // The copy is wrapped, so the original keeps its message and causes.
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

std::string Error::display() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string Error::debug() const {
  std::string out = message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes_.size(); ++i) out += fmt::format("\n    {}: {}", i, causes_[i]);
  }
  if (!backtrace_.empty()) {
    out += "\n\nStack backtrace:\n";
    out += backtrace_;
  }
  return out;
}

}  // namespace velorin
