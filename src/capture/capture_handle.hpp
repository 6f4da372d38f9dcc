#pragma once
// The running capture of a session: the native stream with its encoder, or the
// stop signal of a supervised ffmpeg child. Dropping it stops capture: the
// native stream's stop is waited for (so destroy it where blocking a moment is
// allowed: the session's own task); the ffmpeg child is killed and reaped by
// its supervisor after the drop, without waiting here.
#include <variant>

#include "capture/ffmpeg.hpp"
#include "capture/native_capture.hpp"

namespace velorin::capture {

class CaptureHandle {
 public:
  using Native = capture::NativeCapture;
  using Ffmpeg = FfmpegStop;

  explicit CaptureHandle(Native native) : source_(std::move(native)) {}
  explicit CaptureHandle(Ffmpeg ffmpeg) : source_(std::move(ffmpeg)) {}
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) = delete;

  bool is_native() const { return std::holds_alternative<Native>(source_); }
  // The native encoder; null for ffmpeg capture.
  capture::H264Encoder* encoder() const {
    auto* n = std::get_if<Native>(&source_);
    return n != nullptr ? &n->encoder() : nullptr;
  }
  // The next encoded frame will be a key frame (native capture only; ffmpeg
  // makes its key frames on its own schedule).
  void request_keyframe() const {
    if (auto* e = encoder()) e->force_keyframe.store(true);
  }

 private:
  std::variant<Native, Ffmpeg> source_;
};

}  // namespace velorin::capture
