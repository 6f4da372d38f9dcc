#pragma once
// A running capture of one display: NV12 frames at up to a set rate, and
// optionally the Mac's sound as 48 kHz float samples.
//
// Threads: each output kind has one serial delivery thread of the stream's own;
// a handler is never called concurrently with itself, and the screen and audio
// handlers may run at the same time as each other. Handlers must return
// quickly. `start_capture` and `stop_capture` block the caller until the
// framework has answered (or `timeout` passes); they must not be called from a
// handler.
//
// Ownership: the caller owns the stream. Destroying it stops capture if it is
// running, waits for that, and then releases the handlers (and whatever they
// hold). After `stop_capture` returns, no handler is running or will be called.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/image_buffer.hpp"
#include "platform/media_time.hpp"
#include "platform/shareable_content.hpp"

namespace platform {

struct StreamConfiguration {
  // Output size in pixels; the display is scaled to fit.
  std::int32_t width = 0;
  std::int32_t height = 0;
  PixelFormat pixel_format = PixelFormat::nv12_video_range;
  // Frames come no more often than this (1/60 s: value 1, timescale 60).
  MediaTime minimum_frame_interval{1, 60};
  // Surfaces in the capture pool (3 to 8); frames still held count against it.
  std::int32_t queue_depth = 3;
  bool shows_cursor = true;
  bool captures_audio = false;
  std::int32_t sample_rate = 48000;
  std::int32_t channel_count = 2;
  bool excludes_current_process_audio = true;
};

// One captured screen frame. `image` is null for a frame that carries no
// picture (the framework reports an unchanged screen that way).
struct ScreenSample {
  std::shared_ptr<const ImageBuffer> image;
  MediaTime presentation_time;
};

// One buffer of an audio buffer list: `channels` interleaved channels of
// 32-bit native-endian floats, `byte_size` bytes at `data` (which may be null).
struct AudioBuffer {
  std::uint32_t channels = 0;
  const void* data = nullptr;
  std::uint32_t byte_size = 0;
};

struct AudioFormat {
  double sample_rate = 48000;
  std::uint32_t channels = 2;
  bool float32 = true;
  // true: one buffer per channel; false: one buffer with interleaved channels.
  bool non_interleaved = true;
};

// One delivery of sound. The buffer list has the shape the framework chose:
// usually one mono buffer per channel (planar), sometimes one interleaved
// buffer of n channels, or a single mono buffer. Buffers and their bytes are
// valid only during the handler call.
struct AudioSample {
  std::span<const AudioBuffer> buffers;
  AudioFormat format;
  std::uint32_t frame_count = 0;
  // Position of the first frame.
  MediaTime presentation_time;
};

class ScreenStream {
 public:
  using ScreenHandler = std::function<void(const ScreenSample&)>;
  using AudioHandler = std::function<void(const AudioSample&)>;

  static std::expected<std::unique_ptr<ScreenStream>, std::string> create(const ContentFilter& filter,
                                                                          const StreamConfiguration& config);
  virtual ~ScreenStream() = default;

  // One handler per output kind. An audio output on a stream that does not
  // capture audio is accepted and never called.
  virtual std::expected<void, std::string> add_screen_output(ScreenHandler handler) = 0;
  virtual std::expected<void, std::string> add_audio_output(AudioHandler handler) = 0;

  virtual std::expected<void, std::string> start_capture(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) = 0;
  virtual std::expected<void, std::string> stop_capture(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) = 0;
};

}  // namespace platform
