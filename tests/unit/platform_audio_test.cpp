/*
 * Checks the simulated screen stream's audio under each buffer layout the simulator offers: planar
 * stereo, interleaved stereo, six-channel interleaved and mono. A layout is installed, a stream
 * with audio on is started, and the output callback records each sample's shape, byte sizes,
 * timestamp and first two channels under a mutex. The test polls until enough sound has arrived
 * and then stops capture. It then checks buffer shapes, continuous timestamps, the peak level and
 * each channel's tone frequency.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "env_fixture.hpp"
#include "platform/capture_sim.hpp"
#include "platform/screen_stream.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

struct Captured {
  std::vector<std::uint32_t> shape;  // channels of each buffer
  std::uint32_t frames = 0;
  std::vector<std::uint32_t> sizes;
  MediaTime pts;
  std::vector<std::vector<float>> channels;  // de-interleaved, first two channels
};

// Rising zero crossings per second.
double frequency(const std::vector<float>& s, double rate) {
  // Rising crossings scaled by samples per second give the tone: 60 crossings in 4,800 samples at
  // 48,000 Hz is 600 Hz.
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) crossings += s[i - 1] < 0 && s[i] >= 0;
  return crossings * rate / static_cast<double>(s.size());
}

class Audio : public velorin::test::EnvTest, public ::testing::WithParamInterface<sim::AudioLayout> {
 protected:
  void TearDown() override {
    // Restores the default layout so later tests do not inherit this case's one.
    sim::set_audio_layout({});
    EnvTest::TearDown();
  }
};

TEST_P(Audio, ToneInTheFrameworksBufferShapes) {
  const sim::AudioLayout layout = GetParam();
  sim::set_audio_layout(layout);
  StreamConfiguration config;
  config.width = 64;
  config.height = 64;
  config.minimum_frame_interval = {1, 10};
  config.captures_audio = true;
  auto content = shareable_content();
  auto stream = ScreenStream::create(*ContentFilter::whole_display(content->displays[0]), config);
  ASSERT_TRUE(stream);
  std::mutex m;
  std::vector<Captured> got;
  ASSERT_TRUE((*stream)->add_audio_output([&](const AudioSample& s) {
    Captured c;
    c.frames = s.frame_count;
    c.pts = s.presentation_time;
    c.channels.resize(2);
    for (const auto& b : s.buffers) {
      c.shape.push_back(b.channels);
      c.sizes.push_back(b.byte_size);
    }
    // Read the way a consumer must: by shape.
    std::vector<float> floats(s.buffers[0].byte_size / 4);
    std::memcpy(floats.data(), s.buffers[0].data, floats.size() * 4);
    if (s.buffers.size() >= 2) {
      std::vector<float> right(s.buffers[1].byte_size / 4);
      std::memcpy(right.data(), s.buffers[1].data, right.size() * 4);
      c.channels = {floats, right};
    } else {
      // A channel count of zero is treated as one so the step never stays at zero. With n
      // channels, samples 0 and 1 of each frame become left and right, and mono copies its single
      // sample into both.
      std::uint32_t n = std::max(1u, s.buffers[0].channels);
      for (std::size_t i = 0; i + n <= floats.size(); i += n) {
        c.channels[0].push_back(floats[i]);
        c.channels[1].push_back(floats[i + (n > 1 ? 1 : 0)]);
      }
    }
    std::lock_guard lock(m);
    got.push_back(std::move(c));
  }));
  ASSERT_TRUE((*stream)->start_capture());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    {
      std::lock_guard lock(m);
      std::size_t frames = 0;  // 0.6 s of sound: fine enough for the frequency estimate
      for (const auto& c : got) frames += c.frames;
      // At least ten buffers and 28,800 frames are needed; the size check after stopping catches a
      // timeout.
      if (got.size() >= 10u && frames >= 28'800u) break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE((*stream)->stop_capture());

  std::lock_guard lock(m);
  ASSERT_GE(got.size(), 10u);
  std::vector<float> left, right;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& c = got[i];
    EXPECT_EQ(c.frames, layout.frames_per_buffer);
    EXPECT_EQ(c.pts.timescale, 48000);
    if (i > 0) {
      // Each buffer starts where the previous ended, in 48000-unit ticks: 1024 frames at pts 0 put
      // the next buffer at 1024.
      EXPECT_EQ(c.pts.value, got[i - 1].pts.value + got[i - 1].frames);  // continuous
    }
    switch (layout.kind) {
      case sim::AudioLayout::Kind::planar:
        EXPECT_EQ(c.shape, (std::vector<std::uint32_t>{1, 1}));
        EXPECT_EQ(c.sizes, (std::vector<std::uint32_t>{c.frames * 4, c.frames * 4}));
        break;
      case sim::AudioLayout::Kind::interleaved:
        EXPECT_EQ(c.shape, (std::vector<std::uint32_t>{layout.channels}));
        EXPECT_EQ(c.sizes, (std::vector<std::uint32_t>{c.frames * 4 * layout.channels}));
        break;
      case sim::AudioLayout::Kind::mono:
        EXPECT_EQ(c.shape, (std::vector<std::uint32_t>{1}));
        EXPECT_EQ(c.sizes, (std::vector<std::uint32_t>{c.frames * 4}));
        break;
    }
    left.insert(left.end(), c.channels[0].begin(), c.channels[0].end());
    right.insert(right.end(), c.channels[1].begin(), c.channels[1].end());
  }
  float peak = 0;
  for (float v : left) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, sim::kToneAmplitude, 0.01);
  EXPECT_NEAR(frequency(left, 48000), sim::kLeftToneHz, 5);
  bool mono = layout.kind == sim::AudioLayout::Kind::mono;
  // Mono has one source channel, copied into right, so both sides carry the left tone.
  EXPECT_NEAR(frequency(right, 48000), mono ? sim::kLeftToneHz : sim::kRightToneHz, 5);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Audio,
                         ::testing::Values(sim::AudioLayout{sim::AudioLayout::Kind::planar, 2, 1024},
                                           sim::AudioLayout{sim::AudioLayout::Kind::interleaved, 2, 1024},
                                           sim::AudioLayout{sim::AudioLayout::Kind::interleaved, 6, 480},
                                           sim::AudioLayout{sim::AudioLayout::Kind::mono, 1, 480}));

}  // namespace
}  // namespace platform
