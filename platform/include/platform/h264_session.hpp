#pragma once
// A hardware-style H.264 compression session, as the Mac's video toolbox
// offers it: frames go in asynchronously, compressed samples come out through
// one callback on the session's own callback thread, in submission order.
//
// What a sample hands out is what a hardware encoder hands out: the NAL units
// of one access unit, each behind a 4-byte big-endian length, without the
// parameter sets; the parameter sets (SPS at index 0, PPS at index 1) live in
// the sample's format description. A key frame is a sync sample; every other
// sample carries the "not sync" mark.
//
// Threads: every member may be called from any thread, also concurrently (a
// capture thread encodes while a session thread changes the bit rate).
// Property changes take effect from the next frame the encoder starts. The
// callback runs on the session's callback thread only, must not block, and
// must not call `invalidate` or destroy the session.
//
// Ownership: the caller owns the session. `invalidate` (also run by the
// destructor) discards frames still waiting, waits for a callback in progress,
// and guarantees that no callback runs after it returns.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

#include "platform/image_buffer.hpp"
#include "platform/media_time.hpp"

namespace platform {

// Status codes of the compression framework: 0 is success.
enum class VtStatus : std::int32_t {
  ok = 0,
  property_not_supported = -12900,
  property_read_only = -12901,
  parameter_error = -12902,
  invalid_session = -12903,
  allocation_failed = -12904,
  encoder_not_found = -12908,
  encoder_malfunction = -12912,
};

enum class H264Profile { constrained_baseline_auto_level };

struct EncoderOptions {
  // Rate control tuned for real-time, low-latency streaming.
  bool enable_low_latency_rate_control = false;
};

// Set on a callback: the frame was dropped and no sample comes with it.
inline constexpr std::uint32_t kEncodeInfoFrameDropped = 0x2;

// The stream's format: the H.264 parameter sets and the NAL length size.
class H264FormatDescription {
 public:
  virtual ~H264FormatDescription() = default;
  virtual std::size_t parameter_set_count() const = 0;
  // The parameter set at `index` (0 is the SPS, 1 the PPS), without start code
  // or length; parameter_error past the end.
  virtual std::expected<std::span<const std::uint8_t>, VtStatus> parameter_set(std::size_t index) const = 0;
  // Bytes of each NAL unit's length prefix in samples (4).
  virtual int nal_unit_header_length() const = 0;
};

struct EncodedSample {
  // The access unit: NAL units each behind a 4-byte big-endian length; empty
  // when the sample has no data buffer. Valid during the callback only.
  std::span<const std::uint8_t> data;
  // The "not sync" attachment; false (or absent) means a sync sample, a key
  // frame after which decoding can start.
  bool not_sync = false;
  MediaTime presentation_time;
  MediaTime duration;
  std::shared_ptr<const H264FormatDescription> format;
};

struct FrameOptions {
  bool force_key_frame = false;
};

class H264Session {
 public:
  // status, info flags, and the sample (null when the frame was dropped or
  // failed).
  using OutputCallback = std::function<void(VtStatus, std::uint32_t, const EncodedSample*)>;

  // A session for width x height pixel frames.
  static std::expected<std::unique_ptr<H264Session>, VtStatus> create(std::int32_t width, std::int32_t height,
                                                                      const EncoderOptions& options,
                                                                      OutputCallback callback);
  virtual ~H264Session() = default;

  // Properties.
  virtual VtStatus set_real_time(bool on) = 0;
  virtual VtStatus set_profile_level(H264Profile profile) = 0;
  virtual VtStatus set_allow_frame_reordering(bool on) = 0;
  virtual VtStatus set_prioritize_encoding_speed_over_quality(bool on) = 0;
  // Long-term average, bits per second.
  virtual VtStatus set_average_bit_rate(std::int32_t bits_per_second) = 0;
  // At most `bytes` within any window of `seconds`.
  virtual VtStatus set_data_rate_limits(std::int64_t bytes, double seconds) = 0;
  // A key frame at least this often, by presentation time.
  virtual VtStatus set_max_key_frame_interval_duration(double seconds) = 0;
  virtual VtStatus set_expected_frame_rate(std::int32_t frames_per_second) = 0;

  // Allocates what encoding needs now rather than at the first frame.
  virtual VtStatus prepare_to_encode_frames() = 0;
  // Queues one frame; its result comes through the callback. The image must
  // have the session's size and stays referenced until it has been encoded.
  virtual VtStatus encode_frame(std::shared_ptr<const ImageBuffer> image, MediaTime presentation_time,
                                MediaTime duration, const FrameOptions* options) = 0;
  // Blocks until every frame queued so far has gone through the callback.
  virtual VtStatus complete_frames() = 0;
  virtual void invalidate() = 0;
};

}  // namespace platform
