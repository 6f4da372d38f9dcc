/*
 * Tests for screen capture streams over simulated displays. A stream is built from the shareable
 * content through a whole-display filter, given one output handler, then started and stopped.
 * Meanwhile, sim functions set up displays, inject failures and report how many streams are
 * capturing. Frames arrive as ScreenSample values that hold an NV12 video-range image and a
 * presentation time. The tests check rate, timing, buffer pooling, shutdown and the picture
 * itself, which shows the pointer and the typed text posted through the input layer. Displays,
 * failure settings and the input journal are process-wide, so the fixture resets them around each
 * test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "env_fixture.hpp"
#include "platform/capture_sim.hpp"
#include "platform/displays_sim.hpp"
#include "platform/input_sim.hpp"
#include "platform/screen_stream.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

class Stream : public velorin::test::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    sim::reset_displays();
    sim::clear_capture_failures();
    input::sim::clear_journal();
  }
  void TearDown() override {
    sim::clear_capture_failures();
    sim::set_audio_layout({});
    sim::reset_displays();
    input::sim::clear_journal();
    EnvTest::TearDown();
  }

  // Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value.
  static std::unique_ptr<ScreenStream> make(StreamConfiguration config, std::size_t display_index = 0) {
    auto content = shareable_content();
    EXPECT_TRUE(content);
    auto filter = ContentFilter::whole_display(content->displays.at(display_index));
    auto stream = ScreenStream::create(*filter, config);
    EXPECT_TRUE(stream) << stream.error();
    return std::move(*stream);
  }

  // The first frame delivered after `after` frames were seen.
  static std::shared_ptr<const ImageBuffer> grab(ScreenStream& stream) {
    // Keeps the third sample's image, polling every 10 ms for up to 200 rounds (about 2 s).
    // Returns null if no third frame came. The handler runs on another thread, hence the mutex.
    std::mutex m;
    std::shared_ptr<const ImageBuffer> image;
    int seen = 0;
    EXPECT_TRUE(stream.add_screen_output([&](const ScreenSample& s) {
      std::lock_guard lock(m);
      if (++seen == 3) image = s.image;
    }));
    EXPECT_TRUE(stream.start_capture());
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(m);
        if (image) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The stream is stopped before the locals that the handler captured go out of scope.
    EXPECT_TRUE(stream.stop_capture());
    return image;
  }
};

TEST_F(Stream, DeliversFramesAtTheRateAndStopsCompletely) {
  StreamConfiguration config;
  config.width = 640;
  config.height = 416;
  config.minimum_frame_interval = {1, 30};
  auto stream = make(config);
  std::mutex m;
  std::vector<ScreenSample> samples;
  std::atomic<int> calls{0};
  ASSERT_TRUE(stream->add_screen_output([&](const ScreenSample& s) {
    ++calls;
    std::lock_guard lock(m);
    // Only the time is kept, with a null image, so no pool buffer is held. Holding buffers stops
    // delivery, as the next test shows.
    if (samples.size() < 100) samples.push_back(ScreenSample{nullptr, s.presentation_time});
    if (s.image) {
      EXPECT_EQ(s.image->width(), 640);
      EXPECT_EQ(s.image->height(), 416);
      EXPECT_EQ(s.image->pixel_format(), PixelFormat::nv12_video_range);
      // NV12 chroma is subsampled by two in each direction, so 640x416 gives a 320x208 second
      // plane.
      EXPECT_EQ(s.image->plane_width(1), 320);
      EXPECT_EQ(s.image->plane_height(1), 208);
      EXPECT_GE(s.image->stride(0), 640u);
      // Each chroma row holds 320 interleaved Cb/Cr pairs, which is 640 bytes.
      EXPECT_GE(s.image->stride(1), 640u);
    }
  }));
  // A second output is refused, so a stream has one handler.
  EXPECT_FALSE(stream->add_screen_output([](const ScreenSample&) {}));
  auto started = host_time_now();
  ASSERT_TRUE(stream->start_capture());
  EXPECT_EQ(sim::capturing_streams(), 1);
  std::this_thread::sleep_for(1000ms);
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(stream->stop_capture());
  // Stopping must return quickly, in under 500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  int at_stop = calls.load();
  EXPECT_EQ(sim::capturing_streams(), 0);
  // About 30 in one second, never more; few on a busy machine.
  EXPECT_GE(at_stop, 5);
  EXPECT_LE(at_stop, 33);
  std::lock_guard lock(m);
  // The first frame is timed no earlier than the start, and the last no later than now.
  EXPECT_GE(samples.at(0).presentation_time.value, started.value);
  EXPECT_LE(samples.back().presentation_time.value, host_time_now().value);
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // Times are in nanoseconds. 1/30 s truncates to 33'333'333 ns, the bound checked below.
    EXPECT_EQ(samples[i].presentation_time.timescale, 1'000'000'000);
    EXPECT_GT(samples[i].presentation_time.value, samples[i - 1].presentation_time.value);
    // Never closer than the minimum interval.
    EXPECT_GE(samples[i].presentation_time.value - samples[i - 1].presentation_time.value, 33'333'333);
  }
  std::this_thread::sleep_for(150ms);
  // No handler call arrives after stop has returned.
  EXPECT_EQ(calls.load(), at_stop);
  // Stopping a stream that is already stopped returns false.
  EXPECT_FALSE(stream->stop_capture());
}

TEST_F(Stream, DestroyingStopsAndFramesHeldTooLongAreDropped) {
  StreamConfiguration config;
  config.width = 320;
  config.height = 208;
  config.minimum_frame_interval = {1, 100};
  auto stream = make(config);
  std::mutex m;
  std::vector<std::shared_ptr<const ImageBuffer>> held;
  std::atomic<int> calls{0};
  ASSERT_TRUE(stream->add_screen_output([&](const ScreenSample& s) {
    ++calls;
    std::lock_guard lock(m);
    held.push_back(s.image);  // never given back
  }));
  ASSERT_TRUE(stream->start_capture());
  // At 1/100 s, 200 ms would allow about 20 frames.
  std::this_thread::sleep_for(200ms);
  // Destroying the stream stops its capture.
  stream.reset();
  EXPECT_EQ(sim::capturing_streams(), 0);
  // The pool has three surfaces: holding them all stops delivery.
  EXPECT_EQ(calls.load(), 3);
  int after = calls.load();
  std::this_thread::sleep_for(50ms);
  // Nothing more is delivered after destruction.
  EXPECT_EQ(calls.load(), after);
}

TEST_F(Stream, RestartsAndRefusesAStopFromItsOwnHandler) {
  StreamConfiguration config;
  config.width = 320;
  config.height = 208;
  config.minimum_frame_interval = {1, 100};
  auto stream = make(config);
  std::atomic<int> calls{0};
  std::atomic<bool> refused{false};
  ScreenStream* raw = stream.get();
  ASSERT_TRUE(stream->add_screen_output([&](const ScreenSample&) {
    // The first call in each round tries to stop the stream from inside its own handler. That stop
    // must fail, and delivery goes on.
    if (++calls == 1) refused = !raw->stop_capture();
  }));
  for (int round = 0; round < 2; ++round) {
    // The counter is reset each round, so the handler tries its stop again after the restart.
    calls = 0;
    ASSERT_TRUE(stream->start_capture());
    EXPECT_FALSE(stream->start_capture());  // already capturing
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(stream->stop_capture());
    // At least two calls show that frames kept coming after the refused stop.
    EXPECT_GE(calls.load(), 2) << "round " << round;
  }
  EXPECT_TRUE(refused.load());
}

TEST_F(Stream, StartFailures) {
  StreamConfiguration config;
  config.width = 320;
  config.height = 208;
  auto content = shareable_content();
  auto filter = ContentFilter::whole_display(content->displays[0]);
  config.width = 0;
  // A zero width is rejected already at creation.
  EXPECT_FALSE(ScreenStream::create(*filter, config));
  config.width = 320;

  // The injected failure passes its text through as the start error.
  sim::fail_capture_step(sim::CaptureStep::start_capture, "boom");
  auto stream = make(config);
  auto started = stream->start_capture();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "boom");
  sim::clear_capture_failures();

  ::setenv("VELORIN_SIM_CAPTURE_FAIL", "shareable-content", 1);
  // With the environment failure set, the content query itself fails.
  EXPECT_FALSE(shareable_content());
  ::unsetenv("VELORIN_SIM_CAPTURE_FAIL");

  // The display went away between the query and the start.
  sim::set_displays("1512x982,1920x1080");
  // Index 1 picks the second display, which the next line removes before the start.
  auto second = make(config, 1);
  sim::set_displays("1512x982");
  EXPECT_FALSE(second->start_capture());
}

TEST_F(Stream, PictureShowsThePointerWherePosted) {
  StreamConfiguration config;
  config.width = 1920;
  config.height = 1246;
  config.minimum_frame_interval = {1, 60};
  // The display is 1512 points wide: 1920/1512 pixels per point.
  const double f = 1920.0 / 1512;
  const input::Point at{756, 900};
  auto luma = [&](const ImageBuffer& img, double dx, double dy) {
    // Worked example: point (756, 900) with offset (2.5, 6.5) maps to pixel x = int(960 + 3.17) =
    // 963 and y = int(1142.9 + 8.25) = 1151. The luma byte is then read using the plane's stride.
    int x = static_cast<int>(at.x * f + dx * f), y = static_cast<int>(at.y * f + dy * f);
    return img.plane(0)[y * img.stride(0) + x];
  };

  // Each grab uses a fresh stream that lives only for that statement.
  auto before = grab(*make(config));
  ASSERT_TRUE(before);
  // Luma values 16 and 235 are black and white in video range.
  EXPECT_EQ(luma(*before, 2.5, 6.5), 16);  // the bottom band is black

  input::post(input::EventTap::hid,
              *input::create_mouse_event(input::EventType::mouse_moved, at, input::MouseButton::left));
  auto after = grab(*make(config));
  ASSERT_TRUE(after);
  EXPECT_EQ(luma(*after, 2.5, 6.5), 235);  // inside the arrow: white
  EXPECT_EQ(luma(*after, 0.2, 3.5), 16);   // its left edge: black
  EXPECT_EQ(luma(*after, -3, 6.5), 16);    // left of it: background
  EXPECT_EQ(luma(*after, 2.5, 25), 16);    // below its tail: background

  // A pointer on another display leaves this picture alone.
  sim::set_displays("1512x982,1920x1080@1512,0");
  // The post at x 2000 lies beyond this display's 1512-point width.
  input::post(input::EventTap::hid,
              *input::create_mouse_event(input::EventType::mouse_moved, {2000, 900}, input::MouseButton::left));
  auto elsewhere = grab(*make(config));
  EXPECT_EQ(luma(*elsewhere, 2.5, 6.5), 16);
}

TEST_F(Stream, PictureShowsTypedText) {
  StreamConfiguration config;
  config.width = 960;
  config.height = 624;
  auto count_white = [](const ImageBuffer& img) {
    // The second text line: the typed text.
    int s = 2, y0 = (static_cast<int>(624 * 0.78) & ~1) + 4 * s + 11 * s, n = 0;
    for (int y = y0; y < y0 + 7 * s; ++y)
      for (int x = 0; x < img.width(); ++x) n += img.plane(0)[y * img.stride(0) + x] == 235;
    return n;
  };
  auto empty = grab(*make(config));
  for (char16_t c : std::u16string(u"WWWWWWWWWW")) {
    for (bool down : {true, false}) {
      // Uses key code 0 with one unit of text per press, as the input tests do.
      auto e = input::create_keyboard_event(0, down);
      e->set_unicode_string({&c, 1});
      input::post(input::EventTap::hid, *e);
    }
  }
  auto typed = grab(*make(config));
  // Both pictures are taken the same way, so their difference counts only the added glyphs.
  ASSERT_TRUE(empty && typed);
  // Ten W glyphs of 17 inked cells, each 2x2 pixels.
  EXPECT_EQ(count_white(*typed) - count_white(*empty), 10 * 17 * 4);
}

}  // namespace
}  // namespace platform
