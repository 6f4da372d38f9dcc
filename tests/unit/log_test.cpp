/*
 * Tests how the log filter picks a level for each target, the shape of lines written to standard
 * error (multi-line messages and colour included), how WebRTC-layer lines follow the same filter
 * and format once routed, and how Error chains print. capture_stderr points descriptor 2 at a pipe
 * while a callback runs and then reads back what was written, and init_with reconfigures the
 * filter and colour between captures.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <regex>
#include <sstream>

#include "main/rtc_log.hpp"
#include "rtc/peer_connection.hpp"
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
  // A directive matches its target and any target below it after "::", so rtc covers rtc::ice but
  // not rtcx, and the longest match wins. A bare target means trace, level names ignore case, a
  // bare level anywhere sets the default, and an unreadable directive like bogus=loud is ignored.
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
  // Descriptor 2 is saved so it can be restored; the write end is closed before reading, so read
  // reaches end of file.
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
  // Filter first, then whether to colour; info hides the debug line, and rtc=warn hides ice's info
  // line.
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
  // Continuation lines of a multi-line message are indented by four spaces, and the level is
  // padded to five characters.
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
  // A Target made before the call still follows the new filter and colour.
  init_with("velorin::colour=debug", true);
  auto out = capture_stderr([&] { t.debug("x"); });
  EXPECT_NE(out.find("\x1b[34mDEBUG\x1b[0m velorin::colour] x"), std::string::npos) << out;
  init_with("info,rtc=warn", false);
  // After reconfiguring to info, the same Target's debug line is gone.
  EXPECT_EQ(capture_stderr([&] { t.debug("x"); }), "");
}

// The WebRTC layer's own lines (here: an mDNS candidate that libnice cannot
// use), once routed to the program's log as main does, come out in the
// program's format and obey the filter's "rtc" targets.
TEST(LogFormat, WebRtcLayerLinesTakeTheFilterAndFormat) {
  std::ifstream in(VELORIN_SOURCE_DIR "/tests/rtc/fixtures/chromium_offer_mdns.sdp", std::ios::binary);
  std::stringstream offer;
  offer << in.rdbuf();
  rtc::CodecTable table;
  ASSERT_TRUE(table.register_codec({"video/VP8", 96, 90000, 0, "", {}}));
  boost::asio::io_context io;
  auto negotiate = [&] {
    rtc::Configuration config;
    config.listen_address = "127.0.0.1:0";
    auto pc = rtc::PeerConnection::create(config, table, std::make_shared<rtc::EventHandler>(), io.get_executor());
    ASSERT_TRUE(pc) << pc.error().message;
    ASSERT_TRUE((*pc)->set_remote_description({rtc::SessionDescription::Type::Offer, offer.str()}));
    (*pc)->close();
  };
  // Routing is installed before the first negotiation so the layer's lines go through the
  // program's filter.
  app::route_rtc_log();
  init_with("info,rtc=warn", false);
  auto quiet = capture_stderr(negotiate);
  init_with("info,rtc::ice=debug", false);
  auto loud = capture_stderr(negotiate);
  init_with("info,rtc=warn", false);
  // Runs whatever the closed connections left queued on io, under the quiet filter.
  io.poll();
  EXPECT_EQ(quiet, "");
  // Only the debug run should show the skipped .local candidate, in the program's own line format.
  std::regex line(R"((^|\n)\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ DEBUG rtc::ice\] remote candidate skipped: candidate:\d+ 1 udp \d+ [0-9a-f-]+\.local \d+ typ host)");
  EXPECT_TRUE(std::regex_search(loud, line)) << loud;
}

TEST(ErrorType, DisplayAndDebug) {
  // Each context wraps the error so far: display joins outer to inner with ": ", while debug puts
  // the outermost first and numbers the causes from 0.
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.display(), "outer: middle: inner");
  EXPECT_EQ(e.debug(), "outer\n\nCaused by:\n    0: middle\n    1: inner");
  EXPECT_EQ(Error("alone").debug(), "alone");
  EXPECT_EQ(fmt::format("{}", e), "outer: middle: inner");
  EXPECT_TRUE(e.backtrace().empty()) << "recorded only when enabled";
}

}  // namespace
}  // namespace velorin::log
