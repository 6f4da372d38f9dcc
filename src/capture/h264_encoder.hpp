#pragma once
// The hardware H.264 encoder of a native capture and the helpers around it:
// the capture size, the bit-rate text and property settings, and the turning
// of the encoder's samples (length-prefixed NAL units, parameter sets apart)
// into Annex B access units for the RTP payloader.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "async/queue.hpp"
#include "capture/media.hpp"
#include "config/bitrate.hpp"
#include "platform/h264_session.hpp"
#include "platform/media_time.hpp"
#include "platform/screen_stream.hpp"
#include "util/error.hpp"

namespace velorin::capture {

using config::kDefaultBitrate;
inline constexpr std::int64_t kVideoClockRate = 90'000;
inline constexpr double kMaxKeyFrameInterval = 2.0;

// Shared by the capture handle and the stream's screen handler; the last
// reference invalidates the compression session, which also lets go of the
// session's copy of the `video_frames` sender.
//
// Threads: the screen handler encodes on the stream's delivery thread, the
// compression session answers on its own thread, and the session task may at
// any time store `force_keyframe` or change the bit rate (the compression
// session takes concurrent calls).
struct H264Encoder {
  explicit H264Encoder(std::unique_ptr<platform::H264Session> session) : compression_session(std::move(session)) {}
  ~H264Encoder() {
    if (compression_session) compression_session->invalidate();
  }
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  std::unique_ptr<platform::H264Session> compression_session;
  const platform::FrameOptions key_frame_options{.force_key_frame = true};
  // True at creation so that the first frame is a key frame; requests made
  // between two frames collapse into one key frame.
  std::atomic<bool> force_keyframe{true};
  // While true, only the first screen frame is encoded (the key frame that
  // waits for the viewer) and later frames and sound are dropped, so that a
  // capture started before the viewer's connection has its first frame ready
  // and nothing stale piles up behind it. Cleared by the capture's release.
  std::atomic<bool> held{false};
  std::atomic<bool> held_frame_taken{false};
};

struct CaptureSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const CaptureSize&) const = default;
};

// The pixel size for a display of `width` x `height` points: twice the points
// (Retina), capped at `max_width` when that is not 0, both sides even, the
// display's aspect kept.
CaptureSize capture_size(std::int32_t width, std::int32_t height, std::uint32_t max_width);

// Average rate `bps`, and at most one and a half times that within any one
// second. Failures of the property calls are ignored.
void set_encoder_bitrate(platform::H264Session& session, std::uint32_t bps);

// Appends the Annex B form of one sample to `out`: for a sync sample first the
// SPS and the PPS from `format` (those it has), then every length-prefixed NAL
// unit of `data`. A prefix that overruns the data ends the walk; the units
// before it are kept.
void append_annex_b(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data, bool sync,
                    const platform::H264FormatDescription* format);

// `t` on a clock of `rate` Hz, exact (128-bit), truncated toward zero, low 32
// bits; 0 for a time whose timescale is not positive.
std::uint32_t rtp_timestamp(platform::MediaTime t, std::int64_t rate);

// The compression session's output: one `EncodedFrame` per successful sample,
// sent without waiting; lost silently when the status is not 0, there is no
// sample, or the receiver is gone. Runs on the compression session's thread.
void vt_output_callback(async::Sender<capture::EncodedFrame>& sink, platform::VtStatus status, std::uint32_t info_flags,
                        const platform::EncodedSample* sample);

// Creates and configures the compression session for `size`; the error is the
// session's status. Runs on any thread.
Result<std::shared_ptr<H264Encoder>> create_h264_encoder(CaptureSize size, std::uint32_t fps, std::uint32_t bitrate_bps,
                                                         async::Sender<capture::EncodedFrame> video_frames);

// The stream's screen handler: submits the frame, as a key frame when one
// was asked for; while the encoder is held, only the first frame. Encoding
// errors are not reported.
void on_screen_sample(H264Encoder& encoder, const platform::ScreenSample& sample);

}  // namespace velorin::capture
