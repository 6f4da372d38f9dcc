#include "capture/source.hpp"

#include "platform/displays.hpp"
#include "util/log.hpp"

namespace velorin::capture {
namespace {

const log::Target session_log("velorin::session");

constexpr std::size_t kMaxDisplays = 16;

}  // namespace

Result<CaptureHandle> start_native_source(const SourceRequest& request, const async::Sender<EncodedFrame>& video_frames,
                                          const std::optional<async::Sender<AudioPacket>>& audio_packets) {
  if (request.codec != VideoCodec::H264 || !request.native_allowed) return fail("нативный захват не выбран");
  auto displays = platform::list_displays(kMaxDisplays);
  if (!displays || request.screen >= displays->size()) return fail("экран {} не найден", request.screen);
  NativeSettings settings{
      .fps = request.fps, .width = request.width, .bitrate_bps = request.bitrate_bps, .held = request.held};
  auto native = start_native_capture((*displays)[request.screen].id, settings, video_frames, audio_packets);
  if (!native) return fail(std::move(native.error()));
  return CaptureHandle(std::move(*native));
}

Result<CaptureHandle> start_video_source(const SourceRequest& request, const async::Sender<std::string>& ffmpeg_exit,
                                         const async::Sender<EncodedFrame>& video_frames,
                                         const std::optional<async::Sender<AudioPacket>>& audio_packets) {
  if (request.codec == VideoCodec::H264 && request.native_allowed) {
    auto displays = platform::list_displays(kMaxDisplays);
    if (displays && request.screen < displays->size()) {
      NativeSettings settings{
          .fps = request.fps, .width = request.width, .bitrate_bps = request.bitrate_bps, .held = request.held};
      auto native = start_native_capture((*displays)[request.screen].id, settings, video_frames, audio_packets);
      if (native) return CaptureHandle(std::move(*native));
      session_log.warn("нативный захват не запустился, перехожу на ffmpeg: {}", native.error().display());
    }
  }

  FfmpegCommand command{.program = request.ffmpeg_program,
                        .codec = request.codec,
                        .fps = request.fps,
                        .width = request.width,
                        .bitrate = request.ffmpeg_bitrate,
                        .screen = request.screen,
                        .rtp_port = request.rtp_port,
                        .local_rtp_port = request.ffmpeg_rtp_port,
                        .local_rtcp_port = request.ffmpeg_rtcp_port,
                        .threads = ffmpeg_threads()};
  auto stop = start_ffmpeg(command, request.ffmpeg_executor, ffmpeg_exit);
  if (!stop) return fail(std::move(stop.error()));
  return CaptureHandle(std::move(*stop));
}

}  // namespace velorin::capture
