#pragma once
// The running capture of a session: the native stream with its encoder, or the
// stop signal of a supervised ffmpeg child. Dropping it stops capture: the
// native stream's stop is waited for (so destroy it where blocking a moment is
// allowed: the session's own task); the ffmpeg child is killed and reaped by
// its supervisor after the drop, without waiting here.
#include <cstdint>
#include <variant>

#include "capture/ffmpeg.hpp"
#include "capture/native_capture.hpp"

namespace velorin::capture {

class CaptureHandle {
 public:
  using Native = NativeCapture;
  using Ffmpeg = FfmpegStop;

  explicit CaptureHandle(Native native) : source_(std::move(native)) {}
  explicit CaptureHandle(Ffmpeg ffmpeg) : source_(std::move(ffmpeg)) {}
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) = delete;

  bool is_native() const { return std::holds_alternative<Native>(source_); }
  // The next encoded frame will be a key frame (native capture only; ffmpeg
  // makes its key frames on its own schedule). Any thread.
  void request_keyframe() const {
    if (auto* e = encoder()) e->force_keyframe.store(true);
  }
  // Ends the hold of a native capture started held (see NativeSettings);
  // nothing for ffmpeg. Any thread.
  void release() const {
    if (auto* n = std::get_if<Native>(&source_)) n->release();
  }
  // The encoder's new average rate, at once (native capture only; ffmpeg
  // keeps the rate it was started with). Any thread.
  void set_bitrate(std::uint32_t bps) const {
    if (auto* e = encoder()) set_encoder_bitrate(*e->compression_session, bps);
  }

 private:
  // The native encoder; null for ffmpeg capture.
  H264Encoder* encoder() const {
    auto* n = std::get_if<Native>(&source_);
    return n != nullptr ? &n->encoder() : nullptr;
  }

  std::variant<Native, Ffmpeg> source_;
};

}  // namespace velorin::capture
