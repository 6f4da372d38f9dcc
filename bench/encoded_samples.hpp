#pragma once
// Real output of the simulated hardware encoder (OpenH264 behind the
// platform's compression session) for the benchmarks: samples as the host's
// output callback receives them, made with the host's encoder settings, each
// with the CPU time the encoder's thread spent on it.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/h264_encoder.hpp"
#include "platform/capture_sim.hpp"
#include "platform/h264_session.hpp"

namespace bench {

inline std::int64_t cpu_now(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec ts;
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Sample {
  std::vector<std::uint8_t> data;  // length-prefixed NAL units
  bool not_sync = false;
  platform::MediaTime pts;
  std::shared_ptr<const platform::H264FormatDescription> format;
  std::int64_t encoder_ns = 0;  // CPU time of the encoder's thread for this frame
  platform::EncodedSample view() const { return {data, not_sync, pts, {}, format}; }
};

// Blocks of random grey that move 8 pixels a frame: hard to predict, so the
// encoder spends its whole budget.
inline std::shared_ptr<platform::ImageBuffer> busy_frame(int w, int h, int frame) {
  auto img = platform::ImageBuffer::create_nv12(w, h);
  std::mt19937 rng(7);
  std::vector<std::uint8_t> blocks((w / 16 + 2) * (h / 16 + 1));
  for (auto& b : blocks) b = static_cast<std::uint8_t>(rng());
  const int shift = frame * 8;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = img->mutable_plane(0) + y * img->stride(0);
    for (int x = 0; x < w; ++x) row[x] = blocks[(y / 16) * (w / 16 + 2) + ((x + shift) / 16) % (w / 16 + 2)];
  }
  for (int y = 0; y < img->plane_height(1); ++y)
    std::fill_n(img->mutable_plane(1) + y * img->stride(1), img->stride(1), 128);
  return img;
}

struct Encoding {
  int width = 1920, height = 1080, bps = 8'000'000;
  bool busy = false;  // the busy picture, otherwise the test card
  int frames = 120, key_every = 120, fps = 60;
};

// Encodes `frames` frames with the host's encoder settings, a key frame
// forced every `key_every`. A first frame warms the encoder up and is left
// out.
inline std::vector<Sample> encode(const Encoding& e) {
  std::vector<Sample> out;
  clockid_t encoder_clock{};
  bool have_clock = false;
  auto session = platform::H264Session::create(
      e.width, e.height, {true}, [&](platform::VtStatus st, std::uint32_t, const platform::EncodedSample* s) {
        if (!have_clock) have_clock = pthread_getcpuclockid(pthread_self(), &encoder_clock) == 0;
        if (st == platform::VtStatus::ok && s)
          out.push_back({{s->data.begin(), s->data.end()}, s->not_sync, s->presentation_time, s->format});
      });
  auto& x = **session;
  x.set_real_time(true);
  x.set_profile_level(platform::H264Profile::constrained_baseline_auto_level);
  x.set_allow_frame_reordering(false);
  x.set_prioritize_encoding_speed_over_quality(true);
  velorin::capture::set_encoder_bitrate(x, static_cast<std::uint32_t>(e.bps));
  x.set_max_key_frame_interval_duration(2.0);
  x.set_expected_frame_rate(e.fps);
  x.prepare_to_encode_frames();
  platform::sim::TestCard card(1, e.width, e.height, 3);
  const platform::FrameOptions key{true};
  for (int f = -1; f < e.frames; ++f) {
    platform::MediaTime pts{(f + 1) * 1'000'000'000LL / e.fps, 1'000'000'000};
    auto img = e.busy ? busy_frame(e.width, e.height, f + 1) : card.next_frame(f + 1, pts, true);
    const std::int64_t before = have_clock ? cpu_now(encoder_clock) : 0;
    x.encode_frame(std::move(img), pts, {1, e.fps}, f >= 0 && f % e.key_every == 0 ? &key : nullptr);
    x.complete_frames();
    if (f < 0) {
      out.clear();
      continue;
    }
    if (!out.empty() && have_clock) out.back().encoder_ns = cpu_now(encoder_clock) - before;
  }
  x.invalidate();
  return out;
}

// "--name=N" among the arguments, or the fallback.
inline int arg_int(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atoi(argv[i] + prefix.size());
  return fallback;
}

}  // namespace bench
