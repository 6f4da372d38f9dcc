// The host's own cost per encoded frame on the native path: from the
// compression session's sample (length-prefixed NAL units, parameter sets
// apart) to the `EncodedFrame` taken off the session's queue. The samples are
// real OpenH264 output at 1080p and 4K, of the test card (a quiet desktop) and
// of a busy picture (detail scrolling sideways, like a video or a scroll);
// key frames and the frames between them are measured apart.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "capture/h264_encoder.hpp"
#include "encoded_samples.hpp"
#include "platform/capture_sim.hpp"

namespace {

using namespace platform;
using velorin::capture::EncodedFrame;

struct Sample {
  std::vector<std::uint8_t> data;
  bool not_sync = false;
  MediaTime pts;
  std::shared_ptr<const H264FormatDescription> format;
};

// `count` samples of the encoder at w x h and `bps`, key frame first.
std::vector<Sample> encode(int w, int h, int bps, bool busy, int count) {
  std::vector<Sample> out;
  auto session = H264Session::create(w, h, {true}, [&out](VtStatus st, std::uint32_t, const EncodedSample* s) {
    if (st == VtStatus::ok && s)
      out.push_back({{s->data.begin(), s->data.end()}, s->not_sync, s->presentation_time, s->format});
  });
  auto& x = **session;
  x.set_real_time(true);
  x.set_average_bit_rate(bps);
  x.set_data_rate_limits(static_cast<std::int64_t>(bps / 8.0 * 1.5), 1.0);
  x.set_expected_frame_rate(60);
  sim::TestCard card(1, w, h, 3);
  for (int f = 0; f < count; ++f) {
    MediaTime pts{f * 16'666'667LL, 1'000'000'000};
    auto img = busy ? bench::busy_frame(w, h, f) : card.next_frame(f, pts, true);
    x.encode_frame(std::move(img), pts, {1, 60}, nullptr);
    x.complete_frames();
  }
  return out;
}

const std::vector<Sample>& samples(int which) {
  // 0: 1080p test card, 1: 1080p busy, 2: 4K test card, 3: 4K busy.
  static std::vector<Sample> cache[4];
  static const int sizes[4][3] = {
      {1920, 1080, 8'000'000}, {1920, 1080, 8'000'000}, {3840, 2160, 20'000'000}, {3840, 2160, 20'000'000}};
  if (cache[which].empty()) cache[which] = encode(sizes[which][0], sizes[which][1], sizes[which][2], which % 2, 24);
  return cache[which];
}

// range(0): picture (see `samples`), range(1): 1 key frames, 0 the others.
void BM_EncodedFrameFromSample(benchmark::State& state) {
  std::vector<EncodedSample> picked;
  for (const auto& s : samples(static_cast<int>(state.range(0))))
    if (s.not_sync != (state.range(1) == 1)) picked.push_back({s.data, s.not_sync, s.pts, {}, s.format});
  if (picked.empty()) {
    state.SkipWithError("no such frames");
    return;
  }
  auto [tx, rx] = velorin::async::make_queue<EncodedFrame>(0);
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& s = picked[i++ % picked.size()];
    velorin::capture::vt_output_callback(tx, VtStatus::ok, 0, &s);
    auto frame = rx.try_receive();
    benchmark::DoNotOptimize(frame);
    bytes += s.data.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EncodedFrameFromSample)
    ->ArgNames({"picture", "key"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

// The conversion alone into a reused buffer, for frames of a given size made
// of 1200-byte NAL units (a sliced encoder's output).
void BM_AnnexBOnly(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data;
  while (data.size() < size) {
    const std::size_t n = std::min<std::size_t>(1200, size - data.size() + 4);
    data.insert(data.end(), {0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    data.insert(data.end(), n, 0x41);
  }
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    velorin::capture::append_annex_b(out, data, false, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_AnnexBOnly)->Arg(16 << 10)->Arg(200 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
