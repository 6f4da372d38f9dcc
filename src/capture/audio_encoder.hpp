#pragma once
// The Mac's sound from the capture stream as 20 ms Opus packets: buffers of
// any shape become interleaved stereo floats on a 48 kHz timeline, cut into
// packets of 960 frames and sent on the session's `audio_packets` queue.
#include <opus.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "async/queue.hpp"
#include "capture/media.hpp"
#include "platform/screen_stream.hpp"
#include "util/error.hpp"

namespace velorin::capture {

inline constexpr int kAudioRate = 48000;
inline constexpr int kAudioChannels = 2;
inline constexpr int kOpusBitrate = 128000;
inline constexpr int kFramesPerPacket = 960;  // 20 ms
inline constexpr std::size_t kMaxOpusPacket = 4000;
// New sound this close (in frames) to where the pending sound ends continues
// it; further away, the timeline restarts there.
inline constexpr std::int64_t kResyncFrames = 960;

// The state of the stream's audio handler, owned by that registration.
// Threads: the stream calls the handler on its serial audio queue; the lock
// makes the state safe whatever thread calls.
class AudioEncoder {
 public:
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // Takes interleaved stereo floats whose first frame lies at `pos` on the
  // 48 kHz clock, and sends every whole packet now available.
  void push(std::span<const float> stereo, std::uint64_t pos);

  // Frames held back for the next packet, and the clock position of the first.
  std::size_t pending_frames() const;
  std::uint64_t pending_start() const;

 private:
  friend Result<std::unique_ptr<AudioEncoder>> new_audio_encoder(async::Sender<capture::AudioPacket> packets);
  AudioEncoder(OpusEncoder* opus, async::Sender<capture::AudioPacket> packets);

  async::Sender<capture::AudioPacket> packets_;
  mutable std::mutex mutex_;
  std::vector<float> pending_;
  std::vector<std::uint8_t> packet_buf_;
  OpusEncoder* opus_ = nullptr;
  std::uint64_t pending_start_ = 0;
};

// A libopus encoder for 48 kHz stereo, restricted low delay, 128 kbit/s. The
// error names the failing call and libopus' text.
Result<std::unique_ptr<AudioEncoder>> new_audio_encoder(async::Sender<capture::AudioPacket> packets);

// Bytes read as native-endian 32-bit floats; a remainder of fewer than four
// bytes is ignored.
std::vector<float> samples_f32(std::span<const std::byte> bytes);

// Interleaved stereo from a buffer list: one mono buffer is doubled, one
// interleaved buffer of n channels gives its first two, two or more planar
// buffers give the first two (as long as the shorter). Empty when there is
// no buffer.
std::vector<float> stereo_frames(std::span<const platform::AudioBuffer> buffers);

// The stream's audio handler. Samples without frames or with a timescale below
// 1 are skipped.
void on_audio_sample(AudioEncoder& encoder, const platform::AudioSample& sample);

}  // namespace velorin::capture
