#pragma once
// Child processes by absolute path (or a bare name looked up on PATH).
// The child gets no descriptor of ours above 2; standard input, output and
// error are shared with the agent unless captured. Blocking calls block the
// calling thread only.
#include <sys/types.h>

#include <string>
#include <vector>

#include "util/error.hpp"

namespace velorin::process {

struct Options {
  bool null_stdin = false;   // standard input from /dev/null
  bool null_stdout = false;  // standard output to /dev/null
  int stdout_fd = -1;        // when set: the child's standard output
  int stderr_fd = -1;        // when set: the child's standard error
  bool search_path = false;  // look a bare name up on PATH
};

// Starts the program; the error is the system's text.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, Options opts = {});
// Waits for the child and gives its raw wait status.
Result<int> wait(pid_t pid);
// Leaves the child running and collects its exit status when it ends, so no
// finished child lingers as a zombie.
void reap_in_background(pid_t pid);
// Starts without waiting; failures are silent. Reaped in the background.
void start_detached(const std::string& program, const std::vector<std::string>& args);

struct Output {
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
};
// Runs to the end with standard input from /dev/null, capturing both outputs.
Result<Output> run_capture(const std::string& program, const std::vector<std::string>& args);

// "exit status: 3", or "signal: 9 (SIGKILL)" for a child killed by a signal.
std::string describe_status(int wait_status);
bool exited_ok(int wait_status);

}  // namespace velorin::process
