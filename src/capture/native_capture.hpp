#pragma once
// Native capture of one whole display: the capture stream's frames compressed
// by the hardware H.264 encoder, and optionally the Mac's sound as Opus.
#include <cstdint>
#include <memory>
#include <optional>

#include "async/queue.hpp"
#include "capture/h264_encoder.hpp"
#include "capture/media.hpp"
#include "platform/displays.hpp"
#include "platform/screen_stream.hpp"
#include "util/error.hpp"

namespace velorin::capture {

// A running native capture. Destroying it stops the stream and waits for the
// stop (a failed stop is ignored), releases the stream with its handlers, and
// drops the encoder reference; the last reference invalidates the compression
// session. Destroy it on a thread that may block, never from a handler.
class NativeCapture {
 public:
  NativeCapture(std::unique_ptr<platform::ScreenStream> stream, std::shared_ptr<H264Encoder> encoder)
      : encoder_(std::move(encoder)), stream_(std::move(stream)) {}
  NativeCapture(NativeCapture&&) noexcept = default;
  NativeCapture& operator=(NativeCapture&&) = delete;
  ~NativeCapture();

  H264Encoder& encoder() const { return *encoder_; }
  // Ends the hold of a capture started held: frames and sound flow from the
  // next frame on. Any thread.
  void release() const { encoder_->held.store(false); }

 private:
  std::shared_ptr<H264Encoder> encoder_;
  std::unique_ptr<platform::ScreenStream> stream_;
};

struct NativeSettings {
  std::uint32_t fps = 60;
  std::uint32_t width = 1920;  // 0: no limit
  std::uint32_t bitrate_bps = kDefaultBitrate;
  // Start held: the first frame is encoded (a key frame) and kept waiting in
  // the frame queue; later frames and sound are dropped until release().
  bool held = false;
};

// Starts capture of display `display` and returns once it runs; blocks the
// calling thread while the capture framework answers. Every failure releases
// what was made before it. Sound failures only leave the sound out (one
// warning). Any thread but a stream's handler.
Result<NativeCapture> start_native_capture(platform::DisplayId display, const NativeSettings& settings,
                                           const async::Sender<capture::EncodedFrame>& video_frames,
                                           const std::optional<async::Sender<capture::AudioPacket>>& audio_packets);

}  // namespace velorin::capture
