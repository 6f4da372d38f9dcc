// Native capture on the simulated Mac: the stream, the real OpenH264 encoder
// behind the simulated VideoToolbox, and failures at every step.
#include "capture/native_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env_fixture.hpp"
#include "media_test_support.hpp"
#include "platform/capture_sim.hpp"
#include "platform/displays_sim.hpp"
#include "platform/sim.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

namespace velorin::capture {
namespace {

using namespace std::chrono_literals;
using capture::EncodedFrame;

class NativeCaptureTest : public test::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    log::init_with("info", false);
    platform::sim::clear_capture_failures();
  }
  void TearDown() override {
    platform::sim::clear_capture_failures();
    platform::sim::reset_displays();
    EnvTest::TearDown();
  }
  Result<NativeCapture> start(platform::DisplayId id, NativeSettings s = {.fps = 30, .width = 640}) {
    return start_native_capture(id, s, tx_, std::nullopt);
  }
  // Writes the frames as one H.264 stream and has ffmpeg decode it; returns
  // ffmpeg's frame listing, and fails the test when it decodes fewer frames
  // than were written or complains.
  std::string decode_with_ffmpeg(const std::vector<EncodedFrame>& frames, const char* name) {
    auto file = home_ / name;
    {
      std::ofstream out(file, std::ios::binary);
      for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
    }
    auto decoded = process::run_capture("/usr/bin/ffmpeg", {"-v", "error", "-i", file.string(), "-f", "framecrc", "-"});
    if (!decoded) {
      ADD_FAILURE() << "ffmpeg did not run";
      return {};
    }
    EXPECT_EQ(decoded->err, "");
    std::size_t count = 0;
    std::istringstream lines(decoded->out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#') ++count;
    EXPECT_EQ(count, frames.size());
    return decoded->out;
  }

  std::pair<async::Sender<EncodedFrame>, async::Receiver<EncodedFrame>> q_ = async::make_queue<EncodedFrame>(0);
  async::Sender<EncodedFrame>& tx_ = q_.first;
  async::Receiver<EncodedFrame>& rx_ = q_.second;
};

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 4 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) out.push_back(au[i + 4] & 0x1f);
  return out;
}

TEST_F(NativeCaptureTest, FramesAreAnnexBWithParameterSetsOnKeyFramesAndDecode) {
  platform::sim::set_displays("1512x982,1440x900");
  test::StderrCapture log;
  auto capture = start(2, {.fps = 30, .width = 640, .bitrate_bps = 2'500'000});
  ASSERT_TRUE(capture) << capture.error().display();
  EXPECT_EQ(platform::sim::capturing_streams(), 1);
  EXPECT_TRUE(log.contains("INFO  velorin::native] нативный захват: экран 2, 640×400, 30 fps, 2500 кбит/с"))
      << log.text();

  auto frames = test::take(rx_, 10);
  ASSERT_EQ(frames.size(), 10u);
  capture->encoder().force_keyframe.store(true);
  capture->encoder().force_keyframe.store(true);  // two requests, one key frame
  auto more = test::take(rx_, 12);
  ASSERT_EQ(more.size(), 12u);
  frames.insert(frames.end(), more.begin(), more.end());

  auto first = nal_types(frames[0].data);
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ((std::vector<int>{first[0], first[1], first[2]}), (std::vector<int>{7, 8, 5}));
  int key_frames = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    auto types = nal_types(frames[i].data);
    if (!types.empty() && types[0] == 7)
      ++key_frames;
    else
      EXPECT_TRUE(std::ranges::find(types, 7) == types.end()) << i;
    // Stamped at the capture tick: whole frame intervals of 3000 ticks.
    const std::uint32_t step = frames[i].timestamp - frames[i - 1].timestamp;
    EXPECT_GT(step, 0u);
    EXPECT_NEAR(static_cast<double>(step % 3000 < 1500 ? step % 3000 : 3000 - step % 3000), 0.0, 1.0) << step;
  }
  EXPECT_EQ(key_frames, 1);

  // ffmpeg decodes every frame of the stream.
  auto listing = decode_with_ffmpeg(frames, "capture.h264");
  EXPECT_NE(listing.find("#dimensions 0: 640x400"), std::string::npos) << listing;
}

TEST_F(NativeCaptureTest, DroppingTheCaptureStopsItAndLetsGoOfTheQueue) {
  {
    auto capture = start(1);
    ASSERT_TRUE(capture);
    ASSERT_EQ(test::take(rx_, 2).size(), 2u);
  }
  EXPECT_EQ(platform::sim::capturing_streams(), 0);
  tx_.reset();
  // Every sender the capture held is gone with it: the queue ends once drained.
  while (rx_.try_receive()) {
  }
  // The handler runs on a thread of the system executor: its result comes
  // back through a future, owned jointly so that a late call finds it alive.
  auto last = std::make_shared<std::promise<std::optional<EncodedFrame>>>();
  auto ended = last->get_future();
  rx_.receive([last](std::optional<EncodedFrame> f) { last->set_value(std::move(f)); });
  ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
}

// Started held (ahead of a viewer's connection): one key frame waits in the
// queue, later frames and the sound are dropped rather than piling up, and
// after the release the frames that follow build on that key frame.
TEST_F(NativeCaptureTest, HeldCaptureKeepsOneKeyFrameAndFlowsOnFromItWhenReleased) {
  auto [audio_tx, audio_rx] = async::make_queue<AudioPacket>(0);
  auto capture = start_native_capture(1, {.fps = 30, .width = 640, .held = true}, tx_, audio_tx);
  ASSERT_TRUE(capture) << capture.error().display();

  auto frames = test::take(rx_, 1);
  ASSERT_EQ(frames.size(), 1u);
  auto first = nal_types(frames[0].data);
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ((std::vector<int>{first[0], first[1], first[2]}), (std::vector<int>{7, 8, 5}));
  // Ten frame intervals and a hundred sound buffers' worth: nothing more.
  std::this_thread::sleep_for(330ms);
  EXPECT_FALSE(rx_.try_receive());
  EXPECT_FALSE(audio_rx.try_receive());

  capture->release();
  auto more = test::take(rx_, 10);
  ASSERT_EQ(more.size(), 10u);
  for (const auto& f : more) EXPECT_EQ(std::ranges::count(nal_types(f.data), 7), 0) << "no key frame after the release";
  EXPECT_GT(more[0].timestamp - frames[0].timestamp, 9u * 3000) << "the dropped frames left a gap";
  EXPECT_EQ(test::take(audio_rx, 3).size(), 3u);
  frames.insert(frames.end(), more.begin(), more.end());

  // ffmpeg decodes every frame: the first ones after the release refer to the
  // held key frame.
  decode_with_ffmpeg(frames, "held.h264");
}

TEST_F(NativeCaptureTest, FrameRateIsClampedForTheStreamButNotTheLog) {
  test::StderrCapture log;
  auto capture = start(1, {.fps = 5, .width = 320});
  ASSERT_TRUE(capture);
  auto frames = test::take(rx_, 4);
  ASSERT_EQ(frames.size(), 4u);
  // A frame every 1/10 s, 9000 ticks.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ((frames[i].timestamp - frames[i - 1].timestamp) % 9000, 0u);
  EXPECT_TRUE(log.contains("нативный захват: экран 1, 320×206, 5 fps, 8000 кбит/с")) << log.text();
}

TEST_F(NativeCaptureTest, EveryFailingStepHasItsTextAndLeavesNothingRunning) {
  using platform::sim::CaptureStep;
  struct Case {
    std::optional<CaptureStep> step;
    std::string expected;
  };
  const Case cases[] = {
      {CaptureStep::shareable_content, "ScreenCaptureKit: boom"},
      {CaptureStep::content_filter, "SCContentFilter: boom"},
      {CaptureStep::stream_create, "SCStream: boom"},
      {CaptureStep::add_output, "SCStream handler: boom"},
      {CaptureStep::start_capture, "захват экрана: boom"},
      {std::nullopt, "VideoToolbox: не удалось создать кодер (-12908)"},
  };
  for (const auto& c : cases) {
    platform::sim::clear_capture_failures();
    if (c.step)
      platform::sim::fail_capture_step(*c.step, "boom");
    else
      platform::sim::fail_encoder_creation(platform::VtStatus::encoder_not_found);
    auto capture = start(1);
    ASSERT_FALSE(capture) << c.expected;
    EXPECT_EQ(capture.error().display(), c.expected);
    EXPECT_EQ(platform::sim::capturing_streams(), 0);
  }
  platform::sim::clear_capture_failures();
  auto missing = start(77);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "экран 77 не найден");

  platform::sim::set_permissions(false, true);
  auto denied = start(1);
  platform::sim::set_permissions(true, true);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(),
            "ScreenCaptureKit: The user declined TCCs for application, window, display capture");
}

}  // namespace
}  // namespace velorin::capture
