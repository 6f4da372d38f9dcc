/*
 * Owns a spawned child and the descriptors that watch it. spawn routes the child's standard error
 * into a close-on-exec pipe and opens a pidfd. take_exit_watch hands out that pidfd, has_exited
 * peeks without collecting the status, and try_reap collects it. Once the child is reaped its pid
 * is never signalled again. An unreaped child is killed and reaped in the background when the
 * object dies.
 */
#include "capture/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/process.hpp"

extern char** environ;

namespace velorin::capture {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  // write_end closes when this function returns, leaving the parent only the read end.
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  const bool bare = program.find('/') == std::string::npos;
  auto pid = process::spawn(program, args,
                            {.null_stdin = true, .null_stdout = true, .stderr_fd = write_end.get(), .search_path = bare});
  if (!pid) return fail(pid.error());

  // Not reaped before this object does it, so the id cannot have been reused.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  // A failed pidfd_open does not fail the spawn; its errno is kept for take_exit_watch to report.
  int pidfd_errno = pidfd < 0 ? errno : 0;
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return ChildProcess(*pid, std::move(read_end), UniqueFd(pidfd), pidfd_errno);
}

// The source is left with pid -1 and marked reaped, so its destructor does nothing.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      stderr_(std::move(o.stderr_)),
      pidfd_(std::move(o.pidfd_)),
      pidfd_errno_(o.pidfd_errno_) {}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || reaped_) return;
  (void)kill();
  process::reap_in_background(pid_);
}

Result<UniqueFd> ChildProcess::take_exit_watch() {
  if (pidfd_) return std::move(pidfd_);
  return fail(Error::from_errno(pidfd_errno_ != 0 ? pidfd_errno_ : EBADF).context("pidfd_open"));
}

bool ChildProcess::has_exited() const {
  if (reaped_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the status for try_reap to collect; a waitid error counts as still running.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid != 0;
}

Result<std::optional<int>> ChildProcess::try_reap() {
  if (reaped_) return fail("the child was reaped already");
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r == 0) return std::nullopt;
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
}

bool ChildProcess::kill() { return !reaped_ && ::kill(pid_, SIGKILL) == 0; }

}  // namespace velorin::capture
