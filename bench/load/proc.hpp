#pragma once
// What /proc says about a process, for the load and soak benches. `who` is
// a process id or "self". Each call reads afresh; a process that is gone
// reads as zero (or nothing).
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace load::proc {

inline std::filesystem::path dir(std::string_view who) { return fmt::format("/proc/{}", who); }

// A numeric field of /proc/<who>/status ("VmRSS:", "Threads:"), 0 if absent.
inline long status_field(std::string_view who, std::string_view name) {
  std::ifstream f(dir(who) / "status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  }
  return 0;
}

// CPU time used so far (user and system), in ms.
inline double cpu_ms(std::string_view who) {
  std::ifstream f(dir(who) / "stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');  // the name may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; in >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Descriptors held open now.
inline long open_descriptors(std::string_view who) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(dir(who) / "fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// How many threads go by each name.
inline std::map<std::string, int> thread_counts(std::string_view who) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir(who) / "task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream f(it->path() / "comm");
    std::string name;
    std::getline(f, name);
    ++names[name];
  }
  return names;
}

// The threads by name, with counts ("velorin-worker x8, rtc-glib").
inline std::string thread_names(std::string_view who) {
  std::string out;
  for (const auto& [name, n] : thread_counts(who))
    out += fmt::format("{}{}{}", out.empty() ? "" : ", ", name, n > 1 ? fmt::format(" x{}", n) : "");
  return out;
}

}  // namespace load::proc
