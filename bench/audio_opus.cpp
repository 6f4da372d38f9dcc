// The native sound path per buffer the capture stream delivers: reading the
// buffer list, the timeline, and libopus encoding 20 ms packets at 128 kbit/s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "capture/audio_encoder.hpp"

namespace {

using namespace velorin;
using Clock = std::chrono::steady_clock;

// range(0): frames per buffer; range(1): 0 planar stereo, 1 six interleaved channels.
void BM_AudioBuffer(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  // Stereo is planar: one single-channel buffer per channel.
  const std::uint32_t channels = state.range(1) ? 6 : 1;
  auto [tx, rx] = async::make_queue<capture::AudioPacket>(0);
  auto encoder = capture::new_audio_encoder(tx);
  if (!encoder) {
    state.SkipWithError("no encoder");
    return;
  }
  // b is only read in the planar case.
  std::vector<float> a(frames * channels), b(frames);
  for (std::uint32_t i = 0; i < frames * channels; ++i)
    a[i] = 0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
  for (std::uint32_t i = 0; i < frames; ++i)
    b[i] = 0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * 660 * i / 48000.0));
  std::vector<platform::AudioBuffer> buffers;
  // The last field is the byte count, at 4 bytes per float sample.
  if (channels == 1)
    buffers = {{1, a.data(), frames * 4}, {1, b.data(), frames * 4}};
  else
    buffers = {{channels, a.data(), frames * channels * 4}};
  std::int64_t pos = 0;
  std::size_t packets = 0;
  const auto started = Clock::now();
  for (auto _ : state) {
    // The timeline advances by exactly one buffer each iteration at timescale 48000, so the
    // encoder sees gapless input.
    capture::on_audio_sample(**encoder, {buffers, {}, frames, {pos, 48000}});
    pos += frames;
    while (rx.try_receive()) ++packets;
  }
  // The elapsed time covers the whole loop, including the benchmark's own bookkeeping, and is
  // divided by the packets actually produced.
  const double elapsed_us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
  state.counters["us_per_packet"] = packets ? elapsed_us / static_cast<double>(packets) : 0;
}
// Runs four cases: 480 frames (10 ms at 48000) and 1024 frames, each in both channel layouts.
BENCHMARK(BM_AudioBuffer)
    ->ArgNames({"frames", "six"})
    ->ArgsProduct({{480, 1024}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
