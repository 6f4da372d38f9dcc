/*
 * Starts children with posix_spawn after resetting their signal state and closing every descriptor
 * above 2, then waits for them, captures their output or supervises them. run_capture spawns with
 * both outputs on pipes, closes the parent's write ends, reads until both pipes end and only then
 * reaps. ChildProcess ties a spawned pid to its standard error pipe and a pidfd; it reaps only
 * through try_reap, and its destructor kills and reaps in the background any child not yet reaped.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace velorin::process {
namespace {

// A pipe whose ends are closed on destruction: {read end, write end}.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of children spawned elsewhere; a child gets one only through the
  // dup2 file action, whose target lacks the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<pid_t> spawn_with(const std::string& program, const std::vector<std::string>& args, Options opts) {
  std::vector<char*> argv;
  // argv[0] is the program string as given; the casts only meet posix_spawn's signature, and the
  // strings outlive the call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in order, so with both null_stdout and stdout_fd set the later dup2 wins.
  if (opts.null_stdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.null_stdout) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (opts.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stdout_fd, 1);
  if (opts.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.stderr_fd, 2);
  // Sockets and files of the agent are none of the child's business.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The child starts with default signal handling and nothing blocked,
  // whatever the agent's threads have set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Every signal back to its default action in the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = opts.search_path ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                            : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return fail(Error::from_errno(rc));
  return pid;
}

}  // namespace

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, Options opts) {
  return spawn_with(program, args, opts);
}

Result<int> wait(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    // EINTR retries; any other failure, such as ECHILD for a child already reaped, is reported.
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
}

void reap_in_background(pid_t pid) {
  // One detached thread per child, blocked until that child ends.
  std::thread([pid] { (void)wait(pid); }).detach();
}

void start_detached(const std::string& program, const std::vector<std::string>& args) {
  // A failed start is dropped without a trace.
  if (auto pid = spawn(program, args)) reap_in_background(*pid);
}

Result<Output> run_capture(const std::string& program, const std::vector<std::string>& args) {
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());
  auto pid = spawn_with(program, args,
                        Options{.null_stdin = true, .stdout_fd = out->second.get(), .stderr_fd = err->second.get()});
  if (!pid) return fail(pid.error());
  // Closes the parent's write ends; while any copy of a write end stays open, read never returns 0
  // and the loop below never ends.
  out->second = UniqueFd();
  err->second = UniqueFd();

  Output result;
  // Polling both pipes keeps a child that fills one pipe from stalling while the other is read.
  pollfd fds[2] = {{out->first.get(), POLLIN, 0}, {err->first.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure stops the reading; the child is still waited for.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Finished slots hold -1, which poll ignores and reports with no events.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) sinks[i]->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Reaped only after both pipes have ended.
  auto status = wait(*pid);
  if (!status) return fail(status.error());
  result.status = *status;
  return result;
}

std::string describe_status(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    // Null for an unknown number; 9 gives "signal: 9 (SIGKILL)".
    const char* abbrev = sigabbrev_np(sig);
    std::string out = "signal: " + std::to_string(sig);
    if (abbrev != nullptr) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(st)) out += " (core dumped)";
    return out;
  }
  // Statuses of stopped or continued children fall through to here.
  return "unknown wait status " + std::to_string(st);
}

bool exited_ok(int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 0; }

// The self-assignment guard keeps the object from closing its own descriptor.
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
  auto err = make_pipe();
  if (!err) return fail(err.error());
  // "ls" is looked up on PATH; "./ls" or "/bin/ls" is used as a path.
  const bool bare = program.find('/') == std::string::npos;
  auto pid = spawn_with(program, args,
                        {.null_stdin = true, .null_stdout = true, .stderr_fd = err->second.get(), .search_path = bare});
  if (!pid) return fail(pid.error());

  // Not reaped before this object does it, so the id cannot have been reused.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  // Kept so that take_exit_watch can report why no descriptor exists.
  int pidfd_errno = pidfd < 0 ? errno : 0;
  // Keeps the pidfd out of later children.
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return ChildProcess(*pid, std::move(err->first), UniqueFd(pidfd), pidfd_errno);
}

// The moved-from object gets pid -1 and reaped set, so its destructor does nothing.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      stderr_(std::move(o.stderr_)),
      pidfd_(std::move(o.pidfd_)),
      pidfd_errno_(o.pidfd_errno_) {}

ChildProcess::~ChildProcess() {
  // Nothing to do for a moved-from object or a child already collected.
  if (pid_ <= 0 || reaped_) return;
  (void)kill();
  // Reaped even when kill fails because the child had already ended.
  reap_in_background(pid_);
}

Result<UniqueFd> ChildProcess::take_exit_watch() {
  // A second call finds pidfd_ empty; with no saved error it reports EBADF.
  if (pidfd_) return std::move(pidfd_);
  return fail(Error::from_errno(pidfd_errno_ != 0 ? pidfd_errno_ : EBADF).context("pidfd_open"));
}

bool ChildProcess::has_exited() const {
  if (reaped_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped; with WNOHANG, si_pid stays 0 while it runs, and a
  // waitid failure also reads as still running.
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
    // Zero: the child is still running.
    if (r == 0) return std::nullopt;
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
}

// Returns false once reaped, so an id the system may have reused is never signalled.
bool ChildProcess::kill() { return !reaped_ && ::kill(pid_, SIGKILL) == 0; }

}  // namespace velorin::process
