#pragma once
// Logging facade. Every line goes to standard error as
//   [2026-12-12T13:25:31Z INFO  velorin::config] text
// with continuation lines of a multi-line message indented by four blanks.
//
// VELORIN_LOG sets the filter: comma-separated directives, each a level
// ("debug"), a target with a level ("velorin::session=trace") or a bare target
// (all levels). A target directive covers that target and every target below
// it ("velorin" covers "velorin::config"); the longest match wins. Unset, the
// filter is "info,rtc=warn": info and above everywhere, only warnings and
// errors from the WebRTC layer. VELORIN_LOG_STYLE is "always", "never" or
// anything else for automatic colour (on when standard error is a terminal).
//
// Targets may be created at any time, also as statics; `init` re-applies the
// filter to those that already exist. Thread-safe.
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/logger.h>

namespace velorin::log {

enum class Level { trace = 0, debug, info, warn, error, off };

// Reads the two variables and installs the line format. Called once by main,
// which also routes the WebRTC layer's lines (targets "rtc::...") here.
void init();
// For tests: sets the filter text and colour explicitly.
void init_with(std::string_view filter, bool colour);
// The level a target gets under a filter text (exposed for tests).
Level level_for(std::string_view filter, std::string_view target);

class Target {
 public:
  explicit Target(std::string_view name);

  bool enabled(Level l) const { return logger_->should_log(static_cast<spdlog::level::level_enum>(l)); }

  template <typename... Args>
  void log(Level l, fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled(l)) write(l, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const { log(Level::error, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) const { log(Level::warn, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const { log(Level::info, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const { log(Level::debug, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args) const { log(Level::trace, f, std::forward<Args>(args)...); }

  void write(Level l, std::string_view text) const;

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace velorin::log
