// The simulated Mac's monotonic clock: the host's steady clock plus an offset
// that tests move forward, in process (sim::advance_clock) or from outside
// through the file $VELORIN_SIM_DIR/clock-offset (seconds, re-read at most
// every 20 ms). Each new value read from the file is noted in clock.jsonl
// there, so a test knows when the host has taken it.
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/clock.hpp"
#include "platform/sim.hpp"

namespace platform {
namespace {

using namespace std::chrono;

std::atomic<std::int64_t> g_local_offset_ns{0};
std::mutex g_file_mutex;
steady_clock::time_point g_file_read_at{};
std::int64_t g_file_offset_ns = 0;

std::int64_t file_offset_ns() {
  auto dir = sim::state_dir();
  if (!dir) return 0;
  std::lock_guard lock(g_file_mutex);
  auto now = steady_clock::now();
  if (now - g_file_read_at >= milliseconds(20) || g_file_read_at == steady_clock::time_point{}) {
    g_file_read_at = now;
    std::ifstream in(*dir / "clock-offset");
    double seconds = 0;
    if (in >> seconds && seconds >= 0) {
      auto ns = static_cast<std::int64_t>(seconds * 1e9);
      if (ns != g_file_offset_ns) {
        std::ostringstream line;
        line.precision(17);  // the value as read, not rounded to six digits
        line << R"({"offset":)" << seconds << "}";
        sim::journal("clock.jsonl", line.str());
      }
      g_file_offset_ns = ns;
    }
  }
  return g_file_offset_ns;
}

}  // namespace

steady_clock::time_point monotonic_now() {
  return steady_clock::now() + nanoseconds(g_local_offset_ns.load(std::memory_order_relaxed) + file_offset_ns());
}

// Tests may move the clock at any moment, in process or through the file.
bool clock_can_jump() { return true; }

namespace sim {
void advance_clock(std::chrono::nanoseconds d) { g_local_offset_ns.fetch_add(d.count()); }
}  // namespace sim

}  // namespace platform
