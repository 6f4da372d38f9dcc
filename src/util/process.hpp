#pragma once
// Child processes by absolute path (or a bare name looked up on PATH).
// The child gets no descriptor of ours above 2; standard input, output and
// error are shared with the agent unless captured. Blocking calls block the
// calling thread only. `ChildProcess` supervises one child without blocking.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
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

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A child supervised without blocking a worker thread: its standard error
// comes through a pipe, and its exit is watched through a process descriptor
// (pidfd, Linux 5.3 and later) that becomes readable when it ends. Only this
// object reaps the child, so its process id stays valid for kill until then.
// Not shared between threads.
class ChildProcess {
 public:
  // Starts `program` (a bare name is looked up on PATH) with standard input
  // and output on the null device and standard error into a pipe; the child
  // inherits no other descriptor. The error is the system's text.
  static Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  // Kills a child that was not reaped and reaps it on a thread of its own.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The read end of the child's standard error (taken once).
  UniqueFd take_stderr() { return std::move(stderr_); }
  // The process descriptor, readable once the child has ended (taken once);
  // the error when the system could not give one.
  Result<UniqueFd> take_exit_watch();

  // The child has ended and waits to be reaped (does not reap it).
  bool has_exited() const;
  // Collects a child that has ended: its raw wait status, nullopt while it
  // runs, or the system's error.
  Result<std::optional<int>> try_reap();
  bool reaped() const { return reaped_; }
  // SIGKILL; false when the signal could not be sent.
  bool kill();

 private:
  ChildProcess(pid_t pid, UniqueFd err, UniqueFd pidfd, int pidfd_errno)
      : pid_(pid), stderr_(std::move(err)), pidfd_(std::move(pidfd)), pidfd_errno_(pidfd_errno) {}

  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd stderr_;
  UniqueFd pidfd_;
  int pidfd_errno_ = 0;
};

}  // namespace velorin::process
