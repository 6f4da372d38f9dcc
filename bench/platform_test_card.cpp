// The simulated screen's cost per frame at 1080p, against copying one frame.
#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/capture_sim.hpp"
#include "platform/input_events.hpp"

namespace {

using namespace platform;

// Baseline for a frame's cost: two memcpys, one per NV12 plane, each of stride times plane height
// bytes, so row padding is copied too.
void BM_CopyNv12Frame1080p(benchmark::State& state) {
  auto from = ImageBuffer::create_nv12(1920, 1080);
  auto to = ImageBuffer::create_nv12(1920, 1080);
  for (auto _ : state) {
    for (std::size_t p = 0; p < 2; ++p)
      std::memcpy(to->mutable_plane(p), from->plane(p), from->stride(p) * from->plane_height(p));
    benchmark::DoNotOptimize(to->plane(0));
  }
}
BENCHMARK(BM_CopyNv12Frame1080p);

// Steady state: three pooled frames in turn, pointer and typed text showing.
void BM_TestCardFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  // One move at (700, 500) before the loop, so that posting stays out of the timed frames.
  input::post(input::EventTap::hid,
              *input::create_mouse_event(input::EventType::mouse_moved, {700, 500}, input::MouseButton::left));
  sim::TestCard card(1, w, h, 3);
  std::uint64_t frame = 0;
  for (auto _ : state) {
    // Timestamps step by 16,666,667 ns, a 60 fps timeline; frame 3 is at 50,000,001 ns.
    auto image = card.next_frame(frame, {static_cast<std::int64_t>(frame) * 16'666'667, 1'000'000'000}, true);
    benchmark::DoNotOptimize(image.get());
    ++frame;
  }
  // With kIsRate the frame count is divided by the elapsed time, giving frames per second.
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frame), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TestCardFrame)->Args({1920, 1080})->Args({1920, 1246})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
