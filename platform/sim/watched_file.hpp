#pragma once
// A small file that tests change while the host runs (permissions, displays),
// read on hot paths: the text is read again only when the file's identity,
// size or modification time changed, or while that time is so recent that a
// second write within the file system's clock tick could hide behind it.
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace platform::sim {

class WatchedFile {
 public:
  // The file's text, or nullopt when it does not exist. `changed` tells
  // whether this text differs from the last call's source.
  std::optional<std::string> read(const std::string& path, bool* changed = nullptr) {
    struct stat sb {};
    std::lock_guard lock(mutex_);
    if (::stat(path.c_str(), &sb) != 0) {
      if (changed) *changed = path_ != path || text_.has_value();
      path_ = path;
      text_.reset();
      return std::nullopt;
    }
    Stamp stamp{sb.st_ino, sb.st_size, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec};
    bool fresh = path == path_ && text_ && stamp == stamp_ && !recent(sb.st_mtim);
    if (changed) *changed = !fresh;
    if (!fresh) {
      std::ifstream in(path);
      std::stringstream ss;
      ss << in.rdbuf();
      text_ = ss.str();
      path_ = path;
      stamp_ = stamp;
    }
    return text_;
  }

 private:
  struct Stamp {
    ino_t inode = 0;
    off_t size = -1;
    time_t sec = 0;
    long nsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  static bool recent(const timespec& t) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long age_ms = (now.tv_sec - t.tv_sec) * 1000LL + (now.tv_nsec - t.tv_nsec) / 1000000;
    return age_ms < 100;
  }

  std::mutex mutex_;
  std::string path_;
  Stamp stamp_;
  std::optional<std::string> text_;
};

}  // namespace platform::sim
