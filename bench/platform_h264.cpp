// The simulated hardware encoder: one 1080p frame in, its sample out, waited
// for each time (the latency a frame sees, on one core).
#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/capture_sim.hpp"
#include "platform/h264_session.hpp"

namespace {

using namespace platform;

std::unique_ptr<H264Session> make_session(int w, int h, std::atomic<std::size_t>& bytes) {
  auto s = H264Session::create(w, h, {true}, [&bytes](VtStatus, std::uint32_t, const EncodedSample* sample) {
    if (sample) bytes += sample->data.size();
  });
  auto& x = **s;
  x.set_real_time(true);
  x.set_profile_level(H264Profile::constrained_baseline_auto_level);
  x.set_allow_frame_reordering(false);
  x.set_prioritize_encoding_speed_over_quality(true);
  x.set_average_bit_rate(8'000'000);
  x.set_data_rate_limits(1'500'000, 1.0);
  x.set_max_key_frame_interval_duration(2.0);
  x.set_expected_frame_rate(60);
  x.prepare_to_encode_frames();
  return std::move(*s);
}

// The test card as captured: mostly still, a moving square, changing text.
void BM_EncodeTestCard(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::atomic<std::size_t> bytes{0};
  auto session = make_session(w, h, bytes);
  sim::TestCard card(1, w, h, 3);
  std::int64_t frame = 0;
  for (auto _ : state) {
    MediaTime pts{frame * 16'666'667, 1'000'000'000};
    session->encode_frame(card.next_frame(frame, pts, true), pts, {1, 60}, nullptr);
    session->complete_frames();
    ++frame;
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes.load()) / static_cast<double>(frame);
}
BENCHMARK(BM_EncodeTestCard)->Args({1920, 1080})->Args({1920, 1246})->Unit(benchmark::kMillisecond)->UseRealTime();

// Every frame a key frame: the worst case of a run of keyframe requests.
void BM_EncodeKeyFrames(benchmark::State& state) {
  std::atomic<std::size_t> bytes{0};
  auto session = make_session(1920, 1080, bytes);
  sim::TestCard card(1, 1920, 1080, 3);
  FrameOptions key{true};
  std::int64_t frame = 0;
  for (auto _ : state) {
    MediaTime pts{frame * 16'666'667, 1'000'000'000};
    session->encode_frame(card.next_frame(frame, pts, true), pts, {1, 60}, &key);
    session->complete_frames();
    ++frame;
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes.load()) / static_cast<double>(frame);
}
BENCHMARK(BM_EncodeKeyFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
