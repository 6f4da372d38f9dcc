#pragma once
// The simulated Mac's screen and sound, for tests, benchmarks and whoever
// runs the host on the simulation. Product code never includes this header.
//
// Each display shows a test card: colour bars, a grey ramp, a square moving
// along a track, the frame number, a clock, the text typed lately and the
// pointer where the last mouse event put it. The sound is a sine tone, 440 Hz
// on the left channel and 660 Hz on the right.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/displays.hpp"
#include "platform/h264_session.hpp"
#include "platform/image_buffer.hpp"
#include "platform/media_time.hpp"

namespace platform::sim {

inline constexpr double kLeftToneHz = 440.0;
inline constexpr double kRightToneHz = 660.0;
inline constexpr float kToneAmplitude = 0.25f;

// The shape of the audio buffer lists the stream delivers.
struct AudioLayout {
  enum class Kind { planar, interleaved, mono };
  Kind kind = Kind::planar;
  std::uint32_t channels = 2;  // interleaved only; planar is always 2 buffers
  std::uint32_t frames_per_buffer = 1024;
};
// Takes effect from the next delivered buffer.
void set_audio_layout(const AudioLayout& layout);

// Steps of a native capture start that tests can make fail. The environment
// variable VELORIN_SIM_CAPTURE_FAIL names one step for the whole process:
// "shareable-content", "filter", "stream", "output", "start" or "encoder".
enum class CaptureStep { shareable_content, content_filter, stream_create, add_output, start_capture };
void fail_capture_step(CaptureStep step, std::string error_text);
void fail_encoder_creation(VtStatus status);
void clear_capture_failures();
// Streams whose capture is running now.
int capturing_streams();

// The test card of one display at one output size, with its own small pool of
// frames. Drawing reuses a prepared background and touches only what changed
// since the frame buffer was last drawn. One thread at a time.
class TestCard {
 public:
  TestCard(DisplayId display, int width, int height, int pool_size = 3);
  ~TestCard();
  TestCard(const TestCard&) = delete;
  TestCard& operator=(const TestCard&) = delete;

  // The next picture, or null when every pooled frame is still referenced.
  std::shared_ptr<ImageBuffer> next_frame(std::uint64_t frame_number, MediaTime time, bool shows_cursor);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::sim
