// libnice and GLib are loaded by the first ICE agent, not when the process
// starts, and a library that cannot be loaded fails the agent's creation with
// an error instead of a crash.
//
// Each case runs in a fresh process (gtest re-executes the binary for a death
// test in "threadsafe" style), so that no library loaded by an earlier test
// of this binary counts, and the name hook starts from its default.
#include "nice_library.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "rtc/codec.hpp"
#include "rtc/peer_connection.hpp"

namespace {

bool mapped(std::string_view library) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(library) != std::string::npos) return true;
  }
  return false;
}

// Ends the child process: 0 when every expectation held, otherwise 1 with
// the first one that did not on stderr.
[[noreturn]] void finish(const std::string& failure) {
  if (failure.empty()) std::_Exit(0);
  std::fprintf(stderr, "%s\n", failure.c_str());
  std::_Exit(1);
}

struct Case {
  const char* name;
  const char* soname;  // nullptr: the real library
  const char* error;   // expected in the error of every creation; nullptr: loads
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NiceLibraryTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string run_case(const Case& c) {
  for (const char* lib : {"libnice.so", "libglib-2.0.so", "libgobject-2.0.so", "libgio-2.0.so"}) {
    if (mapped(lib)) return std::string(lib) + " is mapped before the first agent";
  }
  if (c.soname) rtc::detail::set_nice_library_name(c.soname);
  if (!c.error) {
    if (auto r = rtc::detail::load_nice_library(); !r) return "load failed: " + r.error().message;
    if (!mapped("libnice.so.10") || !mapped("libglib-2.0.so")) return "loaded, yet libnice or GLib is not mapped";
    if (!rtc::detail::load_nice_library()) return "a second load failed";
    return "";
  }
  // Both ways to a first agent: a peer connection, and gathering ahead of it.
  // The configuration would bind nothing, but no socket is reached.
  boost::asio::io_context io;
  rtc::Configuration config{{}, "127.0.0.1:0"};
  auto pc =
      rtc::PeerConnection::create(config, rtc::CodecTable{}, std::make_shared<rtc::EventHandler>(), io.get_executor());
  if (pc) return "a peer connection was made without the library";
  if (pc.error().message.find(c.error) == std::string::npos) return "peer connection error: " + pc.error().message;
  auto gatherer = rtc::IceGatherer::start(config);
  if (gatherer) return "gathering started without the library";
  if (gatherer.error().message.find(c.error) == std::string::npos) return "gatherer error: " + gatherer.error().message;
  if (mapped("libnice.so.10")) return "libnice is mapped after a failed load";
  return "";
}

TEST_P(NiceLibraryTest, LoadedOnFirstUseOrCreationFails) {
  EXPECT_EXIT(finish(run_case(GetParam())), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NiceLibraryTest,
    testing::Values(Case{"RealLibrary", nullptr, nullptr},
                    Case{"MissingLibrary", "libnice-absent.so.10", "ICE: cannot load libnice-absent.so.10"},
                    // A library that loads but lacks the functions.
                    Case{"LibraryWithoutTheFunctions", "libc.so.6", "ICE: libc.so.6 or GLib has no function nice_"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
