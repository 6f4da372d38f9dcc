/*
 * Turns captured audio into Opus packets. on_audio_sample maps a sample's presentation time to a
 * frame position on the 48 kHz clock and flattens its buffers, through stereo_frames and
 * samples_f32, into interleaved stereo floats. push appends these to the pending floats,
 * restarting the timeline when the position drifts too far. It then encodes each whole 960-frame
 * run and offers it on the packet queue with its start position. The mutex guards the pending
 * floats, their start, the reused output buffer and the libopus state across calls.
 */
#include "capture/audio_encoder.hpp"

#include <cstring>

#include "util/log.hpp"

namespace velorin::capture {
namespace {

const log::Target logger("velorin::native");

// libopus' text for `code`; codes outside its table are its "unknown error".
const char* opus_error_text(int code) { return opus_strerror(code >= -7 && code <= -1 ? code : OPUS_ALLOC_FAIL - 1); }

// Null data yields no bytes whatever byte_size says.
std::span<const std::byte> buffer_bytes(const platform::AudioBuffer& b) {
  if (b.data == nullptr) return {};
  return {static_cast<const std::byte*>(b.data), b.byte_size};
}

}  // namespace

// packet_buf_ is sized once and reused by every encode as libopus' output limit.
AudioEncoder::AudioEncoder(OpusEncoder* opus, async::Sender<capture::AudioPacket> packets)
    : packets_(std::move(packets)), packet_buf_(kMaxOpusPacket, 0), opus_(opus) {}

AudioEncoder::~AudioEncoder() { opus_encoder_destroy(opus_); }

Result<std::unique_ptr<AudioEncoder>> new_audio_encoder(async::Sender<capture::AudioPacket> packets) {
  int err = 0;
  OpusEncoder* opus = opus_encoder_create(kAudioRate, kAudioChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (opus == nullptr || err != OPUS_OK) {
    if (opus != nullptr) opus_encoder_destroy(opus);
    return fail("opus_encoder_create: {}", opus_error_text(err));
  }
  if (int rc = opus_encoder_ctl(opus, OPUS_SET_BITRATE(kOpusBitrate)); rc < 0) {
    opus_encoder_destroy(opus);
    return fail("opus_encoder_ctl(OPUS_SET_BITRATE): {}", opus_error_text(rc));
  }
  return std::unique_ptr<AudioEncoder>(new AudioEncoder(opus, std::move(packets)));
}

std::vector<float> samples_f32(std::span<const std::byte> bytes) {
  // The division drops a partial float: 10 bytes give 2 samples. memcpy copies the bytes instead
  // of reading them through a float pointer.
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::vector<float> stereo_frames(std::span<const platform::AudioBuffer> buffers) {
  std::vector<float> out;
  if (buffers.empty()) return out;
  if (buffers.size() == 1) {
    auto samples = samples_f32(buffer_bytes(buffers[0]));
    const std::size_t channels = buffers[0].channels;
    if (channels <= 1) {
      out.reserve(samples.size() * 2);
      for (float s : samples) out.insert(out.end(), {s, s});
    } else {
      // Channels beyond two are skipped, and so is a trailing partial frame: 3 channels and 10
      // samples give 3 frames, from samples 0–1, 3–4 and 6–7.
      const std::size_t frames = samples.size() / channels;
      out.reserve(frames * 2);
      for (std::size_t f = 0; f < frames; ++f)
        out.insert(out.end(), {samples[f * channels], samples[f * channels + 1]});
    }
    return out;
  }
  auto left = samples_f32(buffer_bytes(buffers[0]));
  auto right = samples_f32(buffer_bytes(buffers[1]));
  const std::size_t frames = std::min(left.size(), right.size());
  out.reserve(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) out.insert(out.end(), {left[f], right[f]});
  return out;
}

void AudioEncoder::push(std::span<const float> stereo, std::uint64_t pos) {
  std::lock_guard lock(mutex_);
  // 128-bit arithmetic keeps the end and the drift exact for any 64-bit positions.
  const auto pending_end = static_cast<__int128>(pending_start_) + static_cast<__int128>(pending_.size() / 2);
  const __int128 drift = pending_end - static_cast<__int128>(pos);
  // Example: a start of 1000 with 500 frames pending ends at 1500. pos 1600 (drift -100) is
  // appended as if contiguous. pos 3000 (drift 1500 the other way) discards the pending floats and
  // restarts at 3000.
  if (pending_.empty() || drift > kResyncFrames || drift < -kResyncFrames) {
    pending_.clear();
    pending_start_ = pos;
  }
  pending_.insert(pending_.end(), stereo.begin(), stereo.end());

  constexpr std::size_t kPacketFloats = kFramesPerPacket * kAudioChannels;
  std::size_t done = 0;
  while (pending_.size() - done >= kPacketFloats) {
    const opus_int32 n = opus_encode_float(opus_, pending_.data() + done, kFramesPerPacket, packet_buf_.data(),
                                           static_cast<opus_int32>(packet_buf_.size()));
    // A failed encode still consumes its floats and advances the start, so later packets keep
    // their positions.
    if (n < 0) {
      logger.debug("Opus: opus_encode_float: {}", opus_error_text(n));
    } else {
      // The start position is cut to its low 32 bits.
      packets_.try_send(capture::AudioPacket{{packet_buf_.begin(), packet_buf_.begin() + n},
                                           static_cast<std::uint32_t>(pending_start_)});
    }
    done += kPacketFloats;
    pending_start_ += kFramesPerPacket;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
}

std::size_t AudioEncoder::pending_frames() const {
  std::lock_guard lock(mutex_);
  return pending_.size() / 2;
}

std::uint64_t AudioEncoder::pending_start() const {
  std::lock_guard lock(mutex_);
  return pending_start_;
}

void on_audio_sample(AudioEncoder& encoder, const platform::AudioSample& sample) {
  auto stereo = stereo_frames(sample.buffers);
  const auto t = sample.presentation_time;
  if (t.timescale < 1 || stereo.empty()) return;
  // Computed in 128 bits so the product cannot overflow: value 3000 at timescale 600 gives 3000 ×
  // 48000 / 600 = 240000.
  const auto pos = static_cast<std::uint64_t>(static_cast<__int128>(t.value) * kAudioRate / t.timescale);
  encoder.push(stereo, pos);
}

}  // namespace velorin::capture
