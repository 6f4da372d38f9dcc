#pragma once
// Helpers for the capture tests: what the logger writes, polling with a
// deadline, queue draining and small programs standing in for ffmpeg.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/queue.hpp"

namespace velorin::test {

// Sends standard error (where the log goes) to a file while alive.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/velorin-stderr-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::filesystem::path path_;
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Takes `count` items from the queue, waiting at most `limit` for them.
template <typename T>
std::vector<T> take(async::Receiver<T>& rx, std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<T> out;
  eventually(
      [&] {
        while (out.size() < count) {
          auto v = rx.try_receive();
          if (!v) return false;
          out.push_back(std::move(*v));
        }
        return true;
      },
      limit);
  return out;
}

// An executable shell script in `dir`.
inline std::string write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process exists (running or a zombie).
inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace velorin::test
