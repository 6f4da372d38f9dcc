/*
 * Answers the simulated platform's permission checks and records its permission requests. Two
 * permissions are layered from three sources: the VELORIN_SIM_PERMISSIONS variable, then a value
 * kept in this process, then the "permissions" file in the state directory, with later sources
 * winning. Requests only bump a counter and append a JSON line to requests.jsonl through
 * `journal`. `program_path` maps a Mac program path to the file of the same name in the programs
 * directory.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/permissions.hpp"
#include "platform/programs.hpp"
#include "platform/sim.hpp"
#include "watched_file.hpp"

#ifndef VELORIN_SIM_PROGRAMS_DIR
#error "VELORIN_SIM_PROGRAMS_DIR must name the stand-ins directory"
#endif

namespace platform {
namespace fs = std::filesystem;
namespace {

std::atomic<int> g_screen_requests{0};
std::atomic<int> g_ax_requests{0};
std::mutex g_perm_mutex;
std::optional<std::pair<bool, bool>> g_local_permissions;

// Only the first two whitespace-separated words count, and each is true only when it is exactly
// "1": "1 0" gives {true, false}, "yes 1" gives {false, true}, and a single word returns
// `fallback`.
std::pair<bool, bool> parse_states(const std::string& text, std::pair<bool, bool> fallback) {
  std::istringstream in(text);
  std::string a, b;
  if (!(in >> a >> b)) return fallback;
  return {a == "1", b == "1"};
}

// Starts with both granted. Each later source replaces the result, so a readable file overrides
// both the in-process value and the variable. A missing or short file keeps what came before,
// because `states` is passed as the fallback.
std::pair<bool, bool> current_permissions() {
  std::pair<bool, bool> states{true, true};
  if (const char* env = std::getenv("VELORIN_SIM_PERMISSIONS")) states = parse_states(env, states);
  {
    std::lock_guard lock(g_perm_mutex);
    if (g_local_permissions) states = *g_local_permissions;
  }
  if (auto dir = sim::state_dir()) {
    // Asked on every posted input event: read again only when it changed.
    static sim::WatchedFile file;
    if (auto text = file.read((*dir / "permissions").string())) states = parse_states(*text, states);
  }
  return states;
}

}  // namespace

// Only the last component of `mac_path` is kept: "/Applications/Foo.app/Contents/MacOS/Foo"
// becomes base / "Foo". An empty VELORIN_SIM_PROGRAMS counts as unset.
std::string program_path(std::string_view mac_path) {
  fs::path base = VELORIN_SIM_PROGRAMS_DIR;
  if (const char* dir = std::getenv("VELORIN_SIM_PROGRAMS"); dir != nullptr && *dir != '\0') base = dir;
  return (base / fs::path(mac_path).filename()).string();
}

bool screen_capture_access() { return current_permissions().first; }
bool accessibility_trusted() { return current_permissions().second; }

void request_screen_capture_access() {
  ++g_screen_requests;
  sim::journal("requests.jsonl", R"({"request":"screen-recording"})");
}

void request_accessibility() {
  ++g_ax_requests;
  sim::journal("requests.jsonl", R"({"request":"accessibility"})");
}

namespace sim {

std::optional<fs::path> state_dir() {
  const char* d = std::getenv("VELORIN_SIM_DIR");
  if (d == nullptr || *d == '\0') return std::nullopt;
  return fs::path(d);
}

// With a state directory, the file is written so that every process reading it sees the change,
// and the in-process value is left alone. Without one, only this process is affected.
void set_permissions(bool screen, bool accessibility) {
  if (auto dir = state_dir()) {
    std::ofstream out(*dir / "permissions", std::ios::trunc);
    out << (screen ? 1 : 0) << ' ' << (accessibility ? 1 : 0) << '\n';
    return;
  }
  std::lock_guard lock(g_perm_mutex);
  g_local_permissions = {screen, accessibility};
}

int screen_capture_requests() { return g_screen_requests.load(); }
int accessibility_requests() { return g_ax_requests.load(); }

// Does nothing without a state directory, or when the file still cannot be opened after the retry.
void journal(const std::string& file, const std::string& json_line) {
  auto dir = state_dir();
  if (!dir) return;
  std::string line = json_line + "\n";
  const auto path = *dir / file;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Only a missing path triggers the retry; other open errors drop the line silently.
  if (fd < 0 && errno == ENOENT) {
    // The folder is made by whoever records first; a record is never dropped
    // because the host has not made it yet.
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (fd < 0) return;
  // O_APPEND keeps lines from several processes whole.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace sim
}  // namespace platform
