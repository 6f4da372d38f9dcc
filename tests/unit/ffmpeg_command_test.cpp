// The ffmpeg command line, argument by argument.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture/ffmpeg.hpp"

namespace velorin::capture {
namespace {

using Args = std::vector<std::string>;

// The baseline command every test edits: H264, screen 0, 60 fps, width 1920, 8M, RTP to port 50000
// and 8 threads.
FfmpegCommand defaults() {
  return {.program = "/opt/homebrew/bin/ffmpeg",
          .codec = VideoCodec::H264,
          .fps = 60,
          .width = 1920,
          .bitrate = "8M",
          .screen = 0,
          .rtp_port = 50000,
          .threads = 8};
}

// The whole argv for the defaults, so any change to the order or the values shows up here. The
// program path is not part of the result, which starts at "-hide_banner".
TEST(FfmpegCommand, DefaultsGiveTheKnownCommandLine) {
  const Args expected = {"-hide_banner",
                         "-loglevel",
                         "warning",
                         "-nostdin",
                         "-f",
                         "avfoundation",
                         "-capture_cursor",
                         "1",
                         "-capture_mouse_clicks",
                         "0",
                         "-framerate",
                         "60",
                         "-fflags",
                         "nobuffer",
                         "-probesize",
                         "32",
                         "-analyzeduration",
                         "0",
                         "-i",
                         "Capture screen 0:none",
                         "-vf",
                         "scale=w=min(1920\\,iw):h=-2:flags=fast_bilinear,format=nv12",
                         "-g",
                         "120",
                         "-force_key_frames",
                         "expr:gte(t,n_forced*2)",
                         "-c:v",
                         "h264_videotoolbox",
                         "-realtime",
                         "1",
                         "-prio_speed",
                         "1",
                         "-profile:v",
                         "baseline",
                         "-b:v",
                         "8M",
                         "-bf",
                         "0",
                         "-bsf:v",
                         "dump_extra=freq=keyframe",
                         "-flags",
                         "low_delay",
                         "-flush_packets",
                         "1",
                         "-an",
                         "-f",
                         "rtp",
                         "-payload_type",
                         "102",
                         "rtp://127.0.0.1:50000?pkt_size=1200"};
  const Args args = ffmpeg_args(defaults());
  EXPECT_EQ(args, expected);
  // Exactly one backslash, right before the comma after the width.
  EXPECT_EQ(std::ranges::count(args[21], '\\'), 1);
  // Index 21 is the -vf value, and offset 12 is just past "scale=w=min(". The backslash escapes
  // the comma so ffmpeg's filter parser does not split the chain there.
  EXPECT_EQ(args[21].substr(12, 7), "1920\\,i");
}

// The value after `option` in `args`.
std::string after(const Args& args, const std::string& option) {
  auto it = std::ranges::find(args, option);
  return it == args.end() || it + 1 == args.end() ? "<none>" : *(it + 1);
}

// The framerate is clamped to 10..120 and the GOP is twice the framerate: 200 gives 120 and 240,
// while 0 and 5 give 10 and 20.
TEST(FfmpegCommand, RateWidthScreenBitrateAndPortFollowTheSettings) {
  struct Case {
    std::uint32_t fps;
    std::string framerate, gop;
  };
  for (auto c : {Case{200, "120", "240"}, Case{5, "10", "20"}, Case{0, "10", "20"}, Case{30, "30", "60"}}) {
    auto cmd = defaults();
    cmd.fps = c.fps;
    const Args a = ffmpeg_args(cmd);
    EXPECT_EQ(after(a, "-framerate"), c.framerate) << c.fps;
    EXPECT_EQ(after(a, "-g"), c.gop) << c.fps;
  }
  auto cmd = defaults();
  cmd.screen = 3;
  cmd.bitrate = " 2.5m";  // as configured, not reinterpreted
  cmd.rtp_port = 1;
  cmd.width = 1280;
  const Args a = ffmpeg_args(cmd);
  EXPECT_EQ(after(a, "-i"), "Capture screen 3:none");
  EXPECT_EQ(after(a, "-b:v"), " 2.5m");
  // The port goes into the RTP URL as given, even 1.
  EXPECT_EQ(a.back(), "rtp://127.0.0.1:1?pkt_size=1200");
  EXPECT_EQ(after(a, "-vf"), "scale=w=min(1280\\,iw):h=-2:flags=fast_bilinear,format=nv12");
}

TEST(FfmpegCommand, SendsFromTheLocalPortsItIsGiven) {
  auto cmd = defaults();
  cmd.local_rtp_port = 41000;
  cmd.local_rtcp_port = 41007;
  EXPECT_EQ(ffmpeg_args(cmd).back(),
            "rtp://127.0.0.1:50000?pkt_size=1200&localport=41000&localrtcpport=41007&localaddr=127.0.0.1");
}

// VP8 switches the encoder to libvpx with the given thread count. Width 0 drops the scale filter,
// leaving only the pixel format, which is yuv420p instead of nv12.
TEST(FfmpegCommand, Vp8UsesLibvpxWithItsThreads) {
  auto cmd = defaults();
  cmd.codec = VideoCodec::Vp8;
  cmd.width = 0;
  cmd.threads = 2;
  const Args a = ffmpeg_args(cmd);
  EXPECT_EQ(after(a, "-vf"), "format=yuv420p");
  // Index 26 is where the encoder options begin, after the shared input, filter and keyframe
  // arguments, as in the default list where "-c:v" sits at 26.
  const Args tail(a.begin() + 26, a.end());
  EXPECT_EQ(tail, (Args{"-c:v",
                        "libvpx",
                        "-deadline",
                        "realtime",
                        "-cpu-used",
                        "8",
                        "-lag-in-frames",
                        "0",
                        "-error-resilient",
                        "1",
                        "-static-thresh",
                        "0",
                        "-undershoot-pct",
                        "95",
                        "-b:v",
                        "8M",
                        "-threads",
                        "2",
                        "-auto-alt-ref",
                        "0",
                        "-flags",
                        "low_delay",
                        "-flush_packets",
                        "1",
                        "-an",
                        "-f",
                        "rtp",
                        "-payload_type",
                        "102",
                        "rtp://127.0.0.1:50000?pkt_size=1200"}));
  cmd.width = 1920;
  // With a width, VP8 uses the same scale filter as H264 but ends in yuv420p.
  EXPECT_EQ(after(ffmpeg_args(cmd), "-vf"), "scale=w=min(1920\\,iw):h=-2:flags=fast_bilinear,format=yuv420p");
}

// The count of online processors is capped at 8, values from 1 to 8 pass through, and 0 or less
// gives 4. The no-argument form reads the real machine, so only its bounds are checked.
TEST(FfmpegCommand, ThreadsFromOnlineProcessors) {
  for (auto [online, threads] : {std::pair<long, unsigned>{12, 8}, {2, 2}, {8, 8}, {1, 1}, {0, 4}, {-1, 4}})
    EXPECT_EQ(ffmpeg_threads(online), threads) << online;
  EXPECT_GE(ffmpeg_threads(), 1u);
  EXPECT_LE(ffmpeg_threads(), 8u);
}

TEST(FfmpegCommand, LoggedFormQuotesEveryArgument) {
  EXPECT_EQ(quoted_command("/usr/bin/ffmpeg", {"-vf", "min(1920\\,iw)", "say \"hi\"", "a\tb\n", "\x01", "экран"}),
            R"x("/usr/bin/ffmpeg" "-vf" "min(1920\\,iw)" "say \"hi\"" "a\tb\n" "\u{1}" "экран")x");
}

TEST(VideoCodec, PrintsTheVariantName) {
  // The fmt formatter prints the enumerator names.
  EXPECT_EQ(fmt::format("{} {}", VideoCodec::H264, VideoCodec::Vp8), "H264 Vp8");
}

}  // namespace
}  // namespace velorin::capture
