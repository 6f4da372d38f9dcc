/*
 * Parses filter text into directives, resolves a level for each target name, and keeps every
 * logger in one process-wide registry whose loggers all share a single sink that writes whole
 * lines to standard error. A logger is made on its first request with the level the current filter
 * gives its name; init and init_with replace the filter and reset the level of every logger
 * already made. The registry mutex guards the filter and the logger map, and the sink has its own
 * lock.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace velorin::log {
namespace {

constexpr std::string_view kDefaultFilter = "info,rtc=warn";

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  // Case-insensitive, so "WARN" and "Warning" both parse.
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "error") return Level::error;
  if (l == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Calls `f` with each trimmed, non-empty comma-separated piece of a filter.
template <typename F>
void for_each_piece(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    // A trailing comma or ",," yields an empty piece, which is skipped below.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (!part.empty()) f(part);
  }
}

std::vector<Directive> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  for_each_piece(text, [&](std::string_view part) {
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word that is no level names a target with every level on: "velorin::session"
      // enables trace there.
      if (auto l = parse_level(part)) out.push_back({"", *l});
      else out.push_back({std::string(part), Level::trace});
    } else if (auto l = parse_level(trim(part.substr(eq + 1)))) {
      // A directive whose level does not parse ("x=loud") is dropped here; an empty target, as in
      // "=debug", makes a default-level directive.
      out.push_back({std::string(trim(part.substr(0, eq))), *l});
    }
  });
  return out;
}

// Whether a filter's target names this program's targets: "velorin" and
// "rtc", and what lies below them.
bool names_target(std::string_view target) {
  // "velorin::session" has root "velorin"; without "::" the whole name is the root, so "velorinx"
  // does not count.
  auto root = target.substr(0, target.find("::"));
  return root == "velorin" || root == "rtc";
}

// The pieces of a filter that are neither a level, nor a target of this
// program, nor a target with a level: they match nothing, and a filter made
// only of them lets errors alone through.
std::vector<std::string> unknown_pieces(std::string_view text) {
  std::vector<std::string> out;
  for_each_piece(text, [&](std::string_view part) {
    auto eq = part.find('=');
    bool known;
    if (eq == std::string_view::npos) {
      known = parse_level(part) || names_target(part);
    } else {
      auto target = trim(part.substr(0, eq));
      // An empty target ("=debug") counts as known, since it sets the default level.
      known = parse_level(trim(part.substr(eq + 1))) && (target.empty() || names_target(target));
    }
    if (!known) out.emplace_back(part);
  });
  return out;
}

bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  // "velorin" covers "velorin" and "velorin::config" but not "velorinx".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

Level resolve(const std::vector<Directive>& ds, std::string_view target) {
  // Unset filter text means errors only (as a filter with no level at all).
  Level level = Level::error;
  std::size_t best = 0;
  bool matched = false;
  // A default directive sets the level only until some target directive has matched; among matches
  // the longest wins, and a later one of equal length replaces an earlier. Under "info,rtc=warn",
  // "rtc::pc" gets warn and "velorin::x" gets info; under "rtc=warn,debug", "rtc::pc" stays warn.
  for (const auto& d : ds) {
    if (d.target.empty()) {
      if (!matched) level = d.level;
    } else if (covers(d.target, target) && d.target.size() >= best) {
      best = d.target.size();
      matched = true;
      level = d.level;
    }
  }
  return level;
}

// Formats each message into one self-contained line on standard error; spdlog's base_sink holds
// mutex_ while it calls sink_it_, and set_colour takes the same lock, so colour never changes
// halfway through a line.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set_colour(bool on) {
    std::lock_guard lock(mutex_);
    colour_ = on;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line;
    line.reserve(msg.payload.size() + 64);
    std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
    std::tm tm{};
    // UTC, to the second; the fraction of a second is dropped.
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    line += '[';
    line += stamp;
    line += ' ';
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "OFF  "};
    static constexpr std::string_view colours[] = {"\x1b[36m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m", ""};
    // Indexes past 5 clamp to the last entry, so neither table is read beyond its end.
    auto idx = std::min<std::size_t>(static_cast<std::size_t>(msg.level), 5);
    if (colour_) line += colours[idx];
    line += names[idx];
    if (colour_) line += "\x1b[0m";
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += "] ";
    std::string_view text(msg.payload.data(), msg.payload.size());
    // "a\nb" becomes "a" followed by an indented "    b"; when no newline is left, nl - pos
    // reaches past the end and substr takes the rest.
    for (std::size_t pos = 0;;) {
      auto nl = text.find('\n', pos);
      line.append(text.substr(pos, nl - pos));
      if (nl == std::string_view::npos) break;
      line += "\n    ";
      pos = nl + 1;
    }
    line += '\n';
    // One write per line, so lines from several threads never interleave.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Any other write error drops the rest of the line silently.
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Nothing to flush: every line has already gone out with write.
  void flush_() override {}

 private:
  bool colour_ = false;
};

struct Registry {
  std::mutex mutex;
  // Until init runs, loggers get levels from the default filter.
  std::vector<Directive> filter = parse_filter(kDefaultFilter);
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  std::shared_ptr<spdlog::logger> get(std::string_view name) {
    std::lock_guard lock(mutex);
    auto it = loggers.find(std::string(name));
    if (it != loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), sink);
    // The level is fixed from the filter in force now; a later apply resets it.
    logger->set_level(static_cast<spdlog::level::level_enum>(resolve(filter, name)));
    loggers.emplace(std::string(name), logger);
    return logger;
  }

  // Takes the registry lock and then, inside set_colour, the sink lock.
  void apply(std::string_view filter_text, bool colour) {
    std::lock_guard lock(mutex);
    filter = parse_filter(filter_text);
    sink->set_colour(colour);
    for (auto& [name, logger] : loggers)
      logger->set_level(static_cast<spdlog::level::level_enum>(resolve(filter, name)));
  }
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: logging works until the last thread ends
  return *r;
}

}  // namespace

Level level_for(std::string_view filter, std::string_view target) {
  // Parses afresh on each call and leaves the registry untouched.
  return resolve(parse_filter(filter), target);
}

void init_with(std::string_view filter, bool colour) {
  registry().apply(filter, colour);
}

void init() {
  const char* f = std::getenv("VELORIN_LOG");
  const char* style = std::getenv("VELORIN_LOG_STYLE");
  bool colour;
  if (style != nullptr && std::string_view(style) == "always") colour = true;
  else if (style != nullptr && std::string_view(style) == "never") colour = false;
  else {
    const char* term = std::getenv("TERM");
    // Automatic colour needs standard error on a terminal and TERM other than "dumb"; an unset
    // TERM does not count as dumb.
    colour = ::isatty(STDERR_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
  }
  // Set but empty, VELORIN_LOG gives a filter with no directives, so every target logs errors
  // only.
  init_with(f != nullptr ? std::string_view(f) : kDefaultFilter, colour);
  if (f == nullptr) return;
  // Only a filter set in the environment is checked; "info,foo" reports "foo".
  auto unknown = unknown_pieces(f);
  if (unknown.empty()) return;
  // Past the filter: the filter at fault may well hide warnings.
  const std::string text = fmt::format(
      "VELORIN_LOG={}: «{}» — не уровень (trace, debug, info, warn, error, off) и не цель журнала (velorin, "
      "velorin::session и другие, rtc); такое слово ничего не включает",
      f, fmt::join(unknown, "», «"));
  registry().sink->log(spdlog::details::log_msg("velorin", spdlog::level::warn, text));
}

// Targets with the same name share one logger and so one level.
Target::Target(std::string_view name) : logger_(registry().get(name)) {}

void Target::write(Level l, std::string_view text) const {
  // The text goes in as an argument to "{}", so braces inside it are printed, not read as a
  // format.
  logger_->log(static_cast<spdlog::level::level_enum>(l), "{}", text);
}

}  // namespace velorin::log
