// Posting one synthetic input event on the simulated Mac: creation, the
// permission check, the journal in memory and, with a state directory, its
// line in input.jsonl. Percentiles come from timing each post.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/input_events.hpp"
#include "platform/input_sim.hpp"

namespace {

using namespace platform::input;
using Clock = std::chrono::steady_clock;

// Sorts the timings in place and reads them by rank, so with 1000 posts p50 is ns[500], p99 is
// ns[990] and max is the last; it dividing by 1000 turns nanoseconds into microseconds, and it
// expects at least one timing.
void report(benchmark::State& state, std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000;
  state.counters["max_us"] = ns.back() / 1000;
}

void BM_PostMouseMoved(benchmark::State& state) {
  std::filesystem::path dir;
  // A nonzero argument points the simulation at a fresh temporary directory through the
  // environment; zero unsets the variable, so only the in-memory journal is involved.
  if (state.range(0)) {
    dir = std::filesystem::temp_directory_path() / "velorin-bench-input";
    std::filesystem::create_directories(dir);
    ::setenv("VELORIN_SIM_DIR", dir.c_str(), 1);
  } else {
    ::unsetenv("VELORIN_SIM_DIR");
  }
  std::vector<double> ns;
  // Reserving up front keeps vector growth out of the timed loop for the first 2^20 posts, where a
  // reallocation would show up in p99 and max.
  ns.reserve(1 << 20);
  double x = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (auto e = create_mouse_event(EventType::mouse_moved, {x, 100}, MouseButton::left)) post(EventTap::hid, *e);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    // Cycles x from 0 to 1001 so that each event is a real move to a new position.
    x = x > 1000 ? 0 : x + 1;
    // Every 50000 timings the journal is emptied, so it does not keep growing over a long run and
    // skew later posts.
    if (ns.size() % 50000 == 0) sim::clear_journal();
  }
  report(state, ns);
  sim::clear_journal();
  // The directory exists only in the journal-file case, so only then is it removed and the
  // variable unset.
  if (!dir.empty()) {
    ::unsetenv("VELORIN_SIM_DIR");
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_PostMouseMoved)->Arg(0)->Arg(1)->ArgName("journal_file");

// One typed character: key-down and key-up carrying a surrogate pair.
void BM_PostUnicodeKey(benchmark::State& state) {
  ::unsetenv("VELORIN_SIM_DIR");
  const char16_t units[] = {0xD83D, 0xDE00};
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    auto start = Clock::now();
    // Key-down and key-up together make one timing, the cost of one typed character.
    for (bool down : {true, false}) {
      if (auto e = create_keyboard_event(0, down)) {
        e->set_flags(0);
        e->set_unicode_string(units);
        post(EventTap::hid, *e);
      }
    }
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    if (ns.size() % 50000 == 0) sim::clear_journal();
  }
  report(state, ns);
  sim::clear_journal();
}
BENCHMARK(BM_PostUnicodeKey);

}  // namespace

BENCHMARK_MAIN();
