// The SCTP clock's thread at process exit: whether a transport is still open
// or the last one has just closed, exit stops the clock and joins its thread,
// so nothing keeps ticking usrsctp's timers while the process tears down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sctp_clock.hpp"

namespace {

using namespace rtc::detail;

int clock_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name == "rtc-sctp-clock") ++n;
  }
  return n;
}

// Registered before the clock first starts, so it runs after the clock's own
// exit handler: what it sees is what the process leaves behind.
void check_at_exit() {
  const int left = clock_threads();
  if (left != 0) std::fprintf(stderr, "clock threads left at exit: %d\n", left);
  std::fflush(stderr);
  ::_exit(left == 0 && !sctp_clock_running() ? 0 : 1);
}

TEST(SctpClock, ExitJoinsTheClockThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process with no clock yet
  struct Case {
    const char* name;
    bool release;  // the last transport closes just before exit
  };
  for (const Case c : {Case{"a transport still open", false}, Case{"the last transport just closed", true}}) {
    EXPECT_EXIT(
        {
          std::atexit(check_at_exit);
          sctp_clock_acquire();
          if (!sctp_clock_running()) ::_exit(2);
          if (c.release) sctp_clock_release();
          std::exit(0);
        },
        testing::ExitedWithCode(0), "")
        << c.name;
  }
}

}  // namespace
