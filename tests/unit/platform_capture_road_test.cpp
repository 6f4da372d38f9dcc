// The road native capture will take: the simulated display's stream feeding
// the simulated hardware encoder, the result decoded by ffmpeg.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "env_fixture.hpp"
#include "platform/capture_sim.hpp"
#include "platform/displays_sim.hpp"
#include "platform/h264_session.hpp"
#include "platform/input_events.hpp"
#include "platform/input_sim.hpp"
#include "platform/screen_stream.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

class CaptureRoad : public velorin::test::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    sim::reset_displays();
    input::sim::clear_journal();
  }
  void TearDown() override {
    input::sim::clear_journal();
    EnvTest::TearDown();
  }
};

TEST_F(CaptureRoad, StreamThroughEncoderDecodesWithThePointerInIt) {
  constexpr int W = 1920, H = 1246;
  const input::Point at{756, 900};
  input::post(input::EventTap::hid,
              *input::create_mouse_event(input::EventType::mouse_moved, at, input::MouseButton::left));

  std::mutex m;
  std::string annex_b;
  int samples = 0;
  bool first_is_key = false;
  std::vector<double> key_times;  // presentation times of the sync samples, s
  auto encoder = H264Session::create(W, H, {true}, [&](VtStatus status, std::uint32_t, const EncodedSample* s) {
    if (status != VtStatus::ok || !s) return;
    const char code[] = {0, 0, 0, 1};
    std::lock_guard lock(m);
    if (++samples == 1) first_is_key = !s->not_sync;
    if (!s->not_sync) {
      key_times.push_back(s->presentation_time.seconds());
      for (std::size_t k = 0; k < 2; ++k) {
        auto ps = *s->format->parameter_set(k);
        annex_b.append(code, 4).append(reinterpret_cast<const char*>(ps.data()), ps.size());
      }
    }
    for (std::size_t i = 0; i + 4 <= s->data.size();) {
      std::size_t n = (std::size_t{s->data[i]} << 24) | (s->data[i + 1] << 16) | (s->data[i + 2] << 8) | s->data[i + 3];
      annex_b.append(code, 4).append(reinterpret_cast<const char*>(s->data.data() + i + 4), n);
      i += 4 + n;
    }
  });
  ASSERT_TRUE(encoder);
  (*encoder)->set_average_bit_rate(8'000'000);
  (*encoder)->set_expected_frame_rate(60);
  (*encoder)->set_max_key_frame_interval_duration(2.0);
  ASSERT_EQ((*encoder)->prepare_to_encode_frames(), VtStatus::ok);

  auto content = shareable_content();
  ASSERT_TRUE(content);
  StreamConfiguration config;
  config.width = W;
  config.height = H;
  config.minimum_frame_interval = {1, 60};
  auto stream = ScreenStream::create(*ContentFilter::whole_display(content->displays[0]), config);
  ASSERT_TRUE(stream);
  std::atomic<int> frames{0};
  H264Session* raw = encoder->get();
  ASSERT_TRUE((*stream)->add_screen_output([&](const ScreenSample& s) {
    if (!s.image) return;
    ++frames;
    raw->encode_frame(s.image, s.presentation_time, MediaTime::invalid(), nullptr);
  }));
  ASSERT_TRUE((*stream)->start_capture());
  // Enough frames for the decode below; the deadline only guards a stall
  // (a sanitizer build on a busy machine runs well below 60 fps).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (frames.load() < 30 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*stream)->stop_capture());
  (*encoder)->complete_frames();
  (*encoder)->invalidate();

  EXPECT_GE(frames.load(), 30);
  EXPECT_GE(samples, frames.load() * 2 / 3);
  // The first frame is a key frame, and later ones only come from the 2 s
  // interval (a slow sanitizer build may take longer than that for its frames).
  EXPECT_TRUE(first_is_key);
  for (std::size_t i = 1; i < key_times.size(); ++i)
    EXPECT_GE(key_times[i] - key_times[i - 1], 1.99) << "key frame " << i;
  auto path = home_ / "road.h264";
  velorin::test::write_all(path, annex_b);
  auto raw_path = home_ / "last.gray";
  // The last decoded frame's luma.
  std::string cmd = "/usr/bin/ffmpeg -v error -xerror -y -i " + path.string() +
                    " -vf reverse -frames:v 1 -f rawvideo -pix_fmt gray " + raw_path.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  std::string out;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  std::string y = velorin::test::read_all(raw_path);
  ASSERT_EQ(y.size(), static_cast<std::size_t>(W) * H);
  const double f = W / 1512.0;
  auto luma = [&](double dx, double dy) {
    int x = static_cast<int>((at.x + dx) * f), yy = static_cast<int>((at.y + dy) * f);
    return static_cast<int>(static_cast<std::uint8_t>(y[static_cast<std::size_t>(yy) * W + x]));
  };
  EXPECT_GT(luma(2.5, 6.5), 200);  // the arrow's white inside
  EXPECT_LT(luma(-4, 6.5), 50);    // black band beside it
}

}  // namespace
}  // namespace platform
