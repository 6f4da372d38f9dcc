#pragma once
// The built host on a fresh simulated Mac, for the load bench: started as a
// child process in a group of its own, its log kept line by line.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proc.hpp"

extern char** environ;

namespace load {

// The built host on a fresh simulated Mac: its own HOME and VELORIN_SIM_DIR
// in a temporary directory, a free port on 127.0.0.1, no colour in the log.
// Standard error (the log) is kept line by line; standard output (the
// terminal menu) is read and dropped, so the host never blocks on it.
class Host {
 public:
  // `extra_env`: further NAME=VALUE entries, after the ones above.
  Host(const std::string& bin, const std::string& password, const std::string& log_filter,
       const std::vector<std::string>& extra_env = {}) {
    char pattern[] = "/tmp/velorin-load-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "sim");
    port_ = free_port();

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "VELORIN_", 8) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    }
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("VELORIN_SIM_DIR=" + (dir_ / "sim").string());
    env.push_back("VELORIN_LOG_STYLE=never");
    env.push_back("VELORIN_PASSWORD=" + password);
    env.push_back("VELORIN_PORT=" + std::to_string(port_));
    env.push_back("VELORIN_BIND=127.0.0.1");
    if (!log_filter.empty()) env.push_back("VELORIN_LOG=" + log_filter);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // its own group: the stand-ins die with it
    std::string path = bin;
    char* argv[] = {path.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, path.c_str(), &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error(fmt::format("cannot start {}: {}", bin, std::strerror(rc)));
    }
    // Detached: a stand-in that outlives the host may hold the pipes open.
    std::thread([fd = out[0]] { pump(fd, nullptr); }).detach();
    std::thread([fd = err[0], log = log_] { pump(fd, log); }).detach();
  }

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  ~Host() {
    ::kill(-pid_, SIGKILL);
    if (alive()) ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Waits for a log line containing `needle`; false at the deadline or when
  // the host has ended.
  bool wait_for_line(std::string_view needle, std::chrono::seconds limit) {
    std::unique_lock lock(log_->mu);
    auto seen = [&] {
      return std::any_of(log_->lines.begin(), log_->lines.end(),
                         [&](const std::string& l) { return l.find(needle) != l.npos; });
    };
    return log_->cv.wait_for(lock, limit, [&] { return log_->closed || seen(); }) && seen();
  }

  bool alive() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }

  std::string exit_text() const {
    if (!exited_) return "running";
    if (WIFSIGNALED(status_)) return fmt::format("killed by signal {}", WTERMSIG(status_));
    return fmt::format("exit status {}", WEXITSTATUS(status_));
  }

  // CPU time the host has used so far (user and system), in ms.
  double cpu_ms() const { return proc::cpu_ms(std::to_string(pid_)); }

  long rss_kib() const { return status_field("VmRSS:"); }
  long threads() const { return status_field("Threads:"); }

  // Descriptors the host holds open now.
  long open_descriptors() const { return proc::open_descriptors(std::to_string(pid_)); }

  // The host's threads by name, with counts.
  std::string thread_names() const { return proc::thread_names(std::to_string(pid_)); }
  std::map<std::string, int> thread_counts() const { return proc::thread_counts(std::to_string(pid_)); }

  // A numeric field of /proc/PID/status ("VmRSS:", "Threads:"), 0 if absent.
  long status_field(std::string_view name) const { return proc::status_field(std::to_string(pid_), name); }

  std::vector<std::string> log_tail(std::size_t n) {
    std::lock_guard lock(log_->mu);
    const auto& l = log_->lines;
    return {l.end() - static_cast<long>(std::min(n, l.size())), l.end()};
  }

  std::size_t count_lines(std::string_view needle) {
    std::lock_guard lock(log_->mu);
    return std::count_if(log_->lines.begin(), log_->lines.end(),
                         [&](const std::string& l) { return l.find(needle) != l.npos; });
  }

 private:
  static int free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

  struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool closed = false;
  };

  // Reads a pipe to its end; keeps its lines in `log`, or drops them.
  static void pump(int fd, std::shared_ptr<Log> log) {
    std::string partial;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!log) continue;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0, nl;
      std::lock_guard lock(log->mu);
      while ((nl = partial.find('\n', start)) != partial.npos) {
        log->lines.push_back(partial.substr(start, nl - start));
        start = nl + 1;
      }
      partial.erase(0, start);
      log->cv.notify_all();
    }
    ::close(fd);
    if (log) {
      std::lock_guard lock(log->mu);
      log->closed = true;
      log->cv.notify_all();
    }
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

}  // namespace load
