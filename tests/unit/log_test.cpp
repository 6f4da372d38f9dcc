#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "util/error.hpp"
#include "util/log.hpp"

namespace velorin::log {
namespace {

TEST(LogFilter, TargetPrefixesAndDefaults) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
  };
  for (auto tc : std::vector<Case>{
           {"info,rtc=warn", "velorin::config", Level::info},
           {"info,rtc=warn", "rtc::ice", Level::warn},
           {"info,rtc=warn", "rtc", Level::warn},
           {"info,rtc=warn", "rtcx", Level::info},
           {"warn,velorin=debug,velorin::session=trace", "velorin::session::x", Level::trace},
           {"warn,velorin=debug,velorin::session=trace", "velorin::sessions", Level::debug},
           {"warn,velorin=debug", "other", Level::warn},
           {"velorin::cloud", "velorin::cloud", Level::trace},
           {"velorin=off", "velorin::x", Level::off},
           {"DEBUG", "velorin", Level::debug},
           {"velorin=debug,info", "velorin", Level::debug},
           {"bogus=loud,error", "bogus", Level::error},
       }) {
    EXPECT_EQ(level_for(tc.filter, tc.target), tc.level) << tc.filter << " / " << tc.target;
  }
}

// Captures what the logger writes to standard error.
std::string capture_stderr(const std::function<void()>& fn) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  int saved = ::dup(2);
  ::dup2(pipefd[1], 2);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  return out;
}

TEST(LogFormat, LineShape) {
  init_with("info,rtc=warn", false);
  Target cfg("velorin::config");
  Target ice("rtc::ice");
  auto out = capture_stderr([&] {
    cfg.info("настройки загружены из {}", "/x");
    cfg.warn("a\nb\nc");
    cfg.debug("hidden");
    ice.info("hidden too");
    ice.error("shown {}", 1);
  });
  std::regex line(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  velorin::config\] настройки загружены из /x
\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ WARN  velorin::config\] a
    b
    c
\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR rtc::ice\] shown 1
)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(LogFormat, ColourAndReconfiguration) {
  Target t("velorin::colour");
  init_with("velorin::colour=debug", true);
  auto out = capture_stderr([&] { t.debug("x"); });
  EXPECT_NE(out.find("\x1b[34mDEBUG\x1b[0m velorin::colour] x"), std::string::npos) << out;
  init_with("info,rtc=warn", false);
  EXPECT_EQ(capture_stderr([&] { t.debug("x"); }), "");
}

TEST(ErrorType, DisplayAndDebug) {
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.display(), "outer: middle: inner");
  EXPECT_EQ(e.debug(), "outer\n\nCaused by:\n    0: middle\n    1: inner");
  EXPECT_EQ(Error("alone").debug(), "alone");
  EXPECT_EQ(fmt::format("{}", e), "outer: middle: inner");
  EXPECT_TRUE(e.backtrace().empty()) << "recorded only when enabled";
}

}  // namespace
}  // namespace velorin::log
