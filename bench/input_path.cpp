// The input path per data-channel message: the strict reader, the shared
// lock, the events posted to the simulated Mac and its journal (in memory,
// and with a state directory also as a line of input.jsonl).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "input/injection.hpp"
#include "platform/input_sim.hpp"

namespace {

using velorin::input::InputState;

const char* const kMessages[] = {
    R"({"t":"m","x":0.4183,"y":0.2718})",       R"({"t":"d","b":0,"x":0.4183,"y":0.2718})",
    R"({"t":"u","b":0,"x":0.4183,"y":0.2718})", R"({"t":"w","dx":0,"dy":-120})",
    R"({"t":"key","k":"c","mods":["meta"]})",   R"({"t":"txt","s":"Привет"})",
};

void with_journal_file(bool on) {
  if (on) {
    auto dir = std::filesystem::temp_directory_path() / "velorin-bench-input-path";
    std::filesystem::create_directories(dir);
    ::setenv("VELORIN_SIM_DIR", dir.c_str(), 1);
  } else {
    ::unsetenv("VELORIN_SIM_DIR");
  }
}

// range(0): the message (index into kMessages), range(1): journal file.
void BM_InputMessage(benchmark::State& state) {
  with_journal_file(state.range(1) != 0);
  InputState input(0);
  const std::string msg = kMessages[state.range(0)];
  for (auto _ : state) {
    if (!velorin::input::handle_input_message(input, msg)) state.SkipWithError("message refused");
    if (platform::input::sim::journal_size() > 50000) {
      state.PauseTiming();
      platform::input::sim::clear_journal();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  with_journal_file(false);
}
BENCHMARK(BM_InputMessage)->ArgNames({"msg", "file"})->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}});

// The reader alone, for the share of parsing in the whole.
void BM_ParseOnly(benchmark::State& state) {
  const std::string msg = kMessages[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(velorin::wire::parse_input_msg(msg));
}
BENCHMARK(BM_ParseOnly)->ArgName("msg")->DenseRange(0, 5);

}  // namespace

BENCHMARK_MAIN();
