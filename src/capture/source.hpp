#pragma once
// The choice of screen source for a session: native capture when the codec is
// H.264, native capture is allowed and the shared display exists; ffmpeg
// otherwise, and whenever the native start fails.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "async/queue.hpp"
#include "capture/capture_handle.hpp"
#include "capture/media.hpp"
#include "util/error.hpp"

namespace velorin::capture {

// What a session asks of its screen source: a plain copy of the settings and
// of the shared display choice at the moment of the start.
struct SourceRequest {
  VideoCodec codec = VideoCodec::H264;
  bool native_allowed = true;  // the settings allow native capture
  std::size_t screen = 0;      // index in the display list
  std::uint32_t fps = 60;
  std::uint32_t width = 1920;  // 0: no limit
  std::uint32_t bitrate_bps = 0;  // the native encoder's starting rate
  bool held = false;              // native capture starts held (NativeSettings)
  std::string ffmpeg_bitrate;     // the configured text, for ffmpeg
  std::string ffmpeg_program;
  std::uint16_t rtp_port = 0;  // where ffmpeg sends its RTP
  // The local ports ffmpeg sends from (0: its own choice).
  std::uint16_t ffmpeg_rtp_port = 0;
  std::uint16_t ffmpeg_rtcp_port = 0;
  // The ffmpeg tasks run here (one of the runtime's contexts).
  boost::asio::any_io_executor ffmpeg_executor;
};

// Starts capture of display `request.screen` and returns once it runs
// (native) or the child has been spawned (ffmpeg). Blocks the calling thread
// while the capture framework answers. `ffmpeg_exit` serves the ffmpeg path,
// `video_frames` and `audio_packets` the native one (no audio sender: no
// sound). The only error is a failed ffmpeg spawn; a native failure is a
// warning and ffmpeg takes over.
// Native capture alone, as start_video_source would start it; an error when
// the request does not allow it (another codec, native capture off, no such
// display) or it does not start. Blocks like start_video_source.
Result<CaptureHandle> start_native_source(const SourceRequest& request, const async::Sender<EncodedFrame>& video_frames,
                                          const std::optional<async::Sender<AudioPacket>>& audio_packets);

Result<CaptureHandle> start_video_source(const SourceRequest& request, const async::Sender<std::string>& ffmpeg_exit,
                                         const async::Sender<EncodedFrame>& video_frames,
                                         const std::optional<async::Sender<AudioPacket>>& audio_packets);

}  // namespace velorin::capture
