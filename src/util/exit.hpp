#pragma once
#include <cstdio>
#include <unistd.h>

namespace velorin {

// Ends the process from any thread. Other threads may still be running, so
// static destructors are skipped; log lines are already written unbuffered.
[[noreturn]] inline void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace velorin
