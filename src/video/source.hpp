#pragma once
// The choice of screen source for a session: native capture when the codec is
// H.264, native capture is allowed and the shared display exists; ffmpeg
// otherwise, and whenever the native start fails.
#include <cstdint>
#include <optional>
#include <string>

#include "session/app_state.hpp"
#include "util/error.hpp"
#include "util/queue.hpp"
#include "video/capture_handle.hpp"
#include "video/media.hpp"

namespace velorin::video {

// Starts capture of display `current_screen` of the shared input state and
// returns once it runs (native) or the child has been spawned (ffmpeg).
// Blocks the calling thread while the capture framework answers. `rtp_port`
// and `ffmpeg_exit` serve the ffmpeg path, `bitrate_bps`, `video_frames` and
// `audio_packets` the native one (no audio sender: no sound). The only error
// is a failed ffmpeg spawn; a native failure is a warning and ffmpeg takes
// over. The ffmpeg tasks run on one of `app.executors`' contexts.
Result<CaptureHandle> start_video_source(const session::AppState& app, VideoCodec codec, std::uint16_t rtp_port,
                                         std::uint32_t bitrate_bps, const async::Sender<std::string>& ffmpeg_exit,
                                         const async::Sender<EncodedFrame>& video_frames,
                                         const std::optional<async::Sender<AudioPacket>>& audio_packets);

}  // namespace velorin::video
