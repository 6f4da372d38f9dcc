/*
 * Picks and starts the screen capture for a session. It tries the native H.264 path first and
 * falls through to an ffmpeg child for the same display index.
 */
#include "video/source.hpp"

#include "platform/displays.hpp"
#include "util/log.hpp"

namespace velorin::video {
namespace {

const log::Target session_log("velorin::session");

// Upper bound on the displays listed when turning the shared screen's index into a display id.
constexpr std::size_t kMaxDisplays = 16;

}  // namespace

Result<CaptureHandle> start_video_source(const session::AppState& app, VideoCodec codec, std::uint16_t rtp_port,
                                         std::uint32_t bitrate_bps, const async::Sender<std::string>& ffmpeg_exit,
                                         const async::Sender<EncodedFrame>& video_frames,
                                         const std::optional<async::Sender<AudioPacket>>& audio_packets) {
  const auto& cfg = app.config;
  if (codec == VideoCodec::H264 && cfg.native) {
    const std::size_t screen = app.input->current_screen.load(std::memory_order_relaxed);
    auto displays = platform::list_displays(kMaxDisplays);
    // If listing fails or the index is past the listed displays, the native path is skipped
    // without a warning and ffmpeg is started.
    if (displays && screen < displays->size()) {
      native::NativeSettings settings{.fps = cfg.fps, .width = cfg.width, .bitrate_bps = bitrate_bps};
      auto native = native::start_native_capture((*displays)[screen].id, settings, video_frames, audio_packets);
      if (native) return CaptureHandle(std::move(*native));
      session_log.warn("нативный захват не запустился, перехожу на ffmpeg: {}", native.error().display());
    }
  }

  FfmpegCommand command{.program = cfg.ffmpeg,
                        .codec = codec,
                        .fps = cfg.fps,
                        .width = cfg.width,
                        .bitrate = cfg.bitrate,
                        .screen = app.input->current_screen.load(std::memory_order_relaxed),
                        .rtp_port = rtp_port,
                        .threads = ffmpeg_threads()};
  auto stop = start_ffmpeg(command, app.executors->next(), ffmpeg_exit);
  // The spawn error is passed on unchanged.
  if (!stop) return fail(std::move(stop.error()));
  return CaptureHandle(std::move(*stop));
}

}  // namespace velorin::video
