// The choice between native capture and ffmpeg, and the fallback.
#include <gtest/gtest.h>

#include <algorithm>

#include "async/executors.hpp"
#include "capture/source.hpp"
#include "config/config.hpp"
#include "env_fixture.hpp"
#include "media_test_support.hpp"
#include "platform/capture_sim.hpp"
#include "platform/displays_sim.hpp"
#include "util/log.hpp"

namespace velorin::capture {
namespace {

using namespace std::chrono_literals;

// Each test starts with two simulated displays and no queued capture failures. It also gets a fake
// ffmpeg script in home_. The script writes its arguments one per line to $HOME/args and its
// process id to $HOME/pid, so a test can read how ffmpeg was started and whether it is still
// running.
class VideoSource : public test::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    log::init_with("info", false);
    // Failures queued by an earlier test would otherwise make native capture fail here.
    platform::sim::clear_capture_failures();
    // Two displays, so screens 0 and 1 exist; screen 3 in the first test has no display behind it.
    platform::sim::set_displays("1512x982,1920x1080@1512,0");
    // Because of exec, sleep replaces the shell, so the id written by echo $$ is the id of the
    // process that keeps running; the drop test waits for exactly that id to disappear.
    ffmpeg_ = test::write_script(home_, "ffmpeg",
                                 "printf '%s\\n' \"$@\" > \"$HOME/args\"; echo $$ > \"$HOME/pid\"; exec sleep 1000");
  }
  // The display query error set by one test is cleared here so it cannot leak into the next.
  void TearDown() override {
    platform::sim::clear_capture_failures();
    platform::sim::set_display_query_error(std::nullopt);
    platform::sim::reset_displays();
    EnvTest::TearDown();
  }

  // What a session with these settings asks for (the default settings
  // otherwise, as a session reads them).
  SourceRequest request(bool native, std::size_t screen = 0, std::string program = "") {
    // A default Config gives the ffmpeg bitrate text; the first test expects it to reach -b:v as
    // "8M", while bitrate_bps is a separate field.
    config::Config cfg;
    // An empty program means the fake script; the spawn-error test passes a path that does not
    // exist.
    return SourceRequest{.native_allowed = native,
                         .screen = screen,
                         .fps = 10,
                         .width = 320,
                         .bitrate_bps = 2'000'000,
                         .ffmpeg_bitrate = cfg.bitrate,
                         .ffmpeg_program = program.empty() ? ffmpeg_ : program,
                         .rtp_port = 50000,
                         .ffmpeg_executor = rt_.next()};
  }
  Result<CaptureHandle> start(SourceRequest request, VideoCodec codec) {
    // The codec is set on the copy taken by value, so one request can be reused with different
    // codecs.
    request.codec = codec;
    // Only the sending ends go to the source; the fixture keeps the receivers to check for frames,
    // audio and exit reports.
    return start_video_source(request, exit_.first, frames_.first, audio_.first);
  }
  // The arguments the fake ffmpeg was started with, once it has started.
  std::vector<std::string> ffmpeg_args_seen() {
    std::vector<std::string> out;
    test::eventually([&] { return test::slurp(home_ / "args").find("rtp://") != std::string::npos; });
    std::istringstream in(test::slurp(home_ / "args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static std::string after(const std::vector<std::string>& a, const std::string& option) {
    auto it = std::find(a.begin(), a.end(), option);
    return it == a.end() || it + 1 == a.end() ? "<none>" : *(it + 1);
  }

  async::Executors rt_{2, "test-worker", 1};
  std::string ffmpeg_;
  std::pair<async::Sender<std::string>, async::Receiver<std::string>> exit_ = async::make_queue<std::string>(0);
  std::pair<async::Sender<EncodedFrame>, async::Receiver<EncodedFrame>> frames_ = async::make_queue<EncodedFrame>(0);
  std::pair<async::Sender<AudioPacket>, async::Receiver<AudioPacket>> audio_ = async::make_queue<AudioPacket>(0);
};

// Each case is a route to ffmpeg: Vp8 with native allowed, native not allowed, or a screen with no
// display. None of them counts as a native failure, so none may log a warning.
TEST_F(VideoSource, FfmpegWithoutAWarningWhenNativeIsNotAskedFor) {
  struct Case {
    bool native;
    std::size_t screen;
    VideoCodec codec;
    const char* encoder;
    const char* input;
  };
  for (auto c : {Case{true, 0, VideoCodec::Vp8, "libvpx", "Capture screen 0:none"},
                 Case{false, 1, VideoCodec::H264, "h264_videotoolbox", "Capture screen 1:none"},
                 Case{true, 3, VideoCodec::H264, "h264_videotoolbox", "Capture screen 3:none"}}) {
    // Removing the previous case's file makes ffmpeg_args_seen wait for this case's run.
    std::filesystem::remove(home_ / "args");
    test::StderrCapture log;
    auto handle = start(request(c.native, c.screen), c.codec);
    ASSERT_TRUE(handle) << handle.error().display();
    EXPECT_FALSE(handle->is_native());
    EXPECT_EQ(handle->encoder(), nullptr);
    handle->request_keyframe();  // nothing to ask
    auto args = ffmpeg_args_seen();
    EXPECT_EQ(after(args, "-c:v"), c.encoder);
    EXPECT_EQ(after(args, "-i"), c.input);
    EXPECT_EQ(after(args, "-b:v"), "8M");  // the configured text, not the session's rate
    EXPECT_FALSE(log.contains("WARN")) << log.text();
    EXPECT_EQ(platform::sim::capturing_streams(), 0);
  }
}

TEST_F(VideoSource, AFailedDisplayQueryFallsBackSilently) {
  platform::sim::set_display_query_error(1001);
  test::StderrCapture log;
  auto handle = start(request(true), VideoCodec::H264);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->is_native());
  EXPECT_EQ(after(ffmpeg_args_seen(), "-i"), "Capture screen 0:none");
  EXPECT_FALSE(log.contains("WARN"));
}

TEST_F(VideoSource, NativeCaptureWhenItStarts) {
  auto a = request(true, 1);
  auto handle = start(a, VideoCodec::H264);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->is_native());
  EXPECT_EQ(platform::sim::capturing_streams(), 1);
  ASSERT_EQ(test::take(frames_.second, 3).size(), 3u);
  // The bitrate change goes straight to the native encoder session; the drain after it leaves only
  // frames produced after the key-frame request.
  capture::set_encoder_bitrate(*handle->encoder()->compression_session, 600'000);
  while (frames_.second.try_receive()) {
  }
  handle->request_keyframe();
  // Key frames come every 2 s on their own; half a second later one must have come.
  auto after_request = test::take(frames_.second, 5);
  ASSERT_EQ(after_request.size(), 5u);
  // Byte 4 is the first byte after a 4-byte prefix, and its low five bits are the H.264 NAL unit
  // type; the size check keeps data[4] in range.
  EXPECT_TRUE(std::ranges::any_of(after_request, [](const EncodedFrame& f) {
    return f.data.size() > 4 && (f.data[4] & 0x1f) == 7;  // begins with the SPS
  }));
  EXPECT_EQ(test::take(audio_.second, 2).size(), 2u);  // with sound
  // No args file means ffmpeg was never started on the native path.
  EXPECT_FALSE(std::filesystem::exists(home_ / "args"));

  // A display switch: the old capture stops before the next one starts.
  std::optional<CaptureHandle> current(std::move(*handle));
  // Resetting the optional destroys the handle, which must stop the stream before the second
  // start, so the count drops to 0 and then returns to 1.
  current.reset();
  EXPECT_EQ(platform::sim::capturing_streams(), 0);
  a.screen = 0;
  auto next = start(a, VideoCodec::H264);
  ASSERT_TRUE(next && next->is_native());
  EXPECT_EQ(platform::sim::capturing_streams(), 1);
}

// Each case fails one step of native setup, or the encoder creation. The source must log the cause
// in a warning and still return an ffmpeg handle, with no native stream left running.
TEST_F(VideoSource, ANativeFailureIsAWarningWithItsCausesAndFfmpegTakesOver) {
  using platform::sim::CaptureStep;
  struct Case {
    std::optional<CaptureStep> step;
    std::string cause;
  };
  for (const auto& c :
       {Case{CaptureStep::shareable_content, "ScreenCaptureKit: boom"},
        Case{CaptureStep::content_filter, "SCContentFilter: boom"}, Case{CaptureStep::stream_create, "SCStream: boom"},
        Case{CaptureStep::add_output, "SCStream handler: boom"},
        Case{CaptureStep::start_capture, "захват экрана: boom"},
        Case{std::nullopt, "VideoToolbox: не удалось создать кодер (-12904)"}}) {
    // Cleared every pass so that only this case's step fails.
    platform::sim::clear_capture_failures();
    if (c.step)
      platform::sim::fail_capture_step(*c.step, "boom");
    else
      platform::sim::fail_encoder_creation(platform::VtStatus::allocation_failed);
    std::filesystem::remove(home_ / "args");
    test::StderrCapture log;
    auto handle = start(request(true, 1), VideoCodec::H264);
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->is_native());
    // The trailing newline makes the cause the whole end of the warning line.
    EXPECT_TRUE(
        log.contains("WARN  velorin::session] нативный захват не запустился, перехожу на ffmpeg: " + c.cause + "\n"))
        << log.text();
    EXPECT_EQ(after(ffmpeg_args_seen(), "-i"), "Capture screen 1:none");
    EXPECT_EQ(platform::sim::capturing_streams(), 0);
  }
}

// When native setup fails and the ffmpeg program cannot be spawned, the result is the spawn error,
// not the native cause.
TEST_F(VideoSource, WithoutFfmpegANativeFailureEndsInTheSpawnError) {
  platform::sim::fail_capture_step(platform::sim::CaptureStep::start_capture, "boom");
  auto handle = start(request(true, 0, "/nonexistent/ffmpeg"), VideoCodec::H264);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().display(),
            R"(не удалось запустить ffmpeg ("/nonexistent/ffmpeg"): No such file or directory)");
}

TEST_F(VideoSource, DroppingAnFfmpegHandleEndsTheChildWithoutAReport) {
  auto handle = start(request(false), VideoCodec::H264);
  ASSERT_TRUE(handle);
  pid_t pid = 0;
  // Retries until the pid file has been written and parses as a number.
  ASSERT_TRUE(test::eventually([&] { return std::istringstream(test::slurp(home_ / "pid")) >> pid; }));
  std::optional<CaptureHandle> current(std::move(*handle));
  current.reset();
  EXPECT_TRUE(test::eventually([&] { return !test::process_exists(pid); }, 5s));
  // A handle dropped on purpose must not produce a report on the exit queue.
  EXPECT_FALSE(exit_.second.try_receive());
}

}  // namespace
}  // namespace velorin::capture
