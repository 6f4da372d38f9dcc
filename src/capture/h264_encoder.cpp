#include "capture/h264_encoder.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "util/text.hpp"

namespace velorin::capture {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

void append_nal(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

CaptureSize capture_size(std::int32_t width, std::int32_t height, std::uint32_t max_width) {
  const std::int64_t dw = std::max<std::int64_t>(width, 2);
  const std::int64_t dh = std::max<std::int64_t>(height, 2);
  std::int64_t w = max_width == 0 ? 2 * dw : (std::min<std::int64_t>(2 * dw, max_width) & ~std::int64_t{1});
  w = std::max<std::int64_t>(w, 2);
  std::int64_t h = (w * dh / dw) & ~std::int64_t{1};
  h = std::max<std::int64_t>(h, 2);
  return {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

void set_encoder_bitrate(platform::H264Session& session, std::uint32_t bps) {
  (void)session.set_average_bit_rate(static_cast<std::int32_t>(bps));
  const auto bytes = static_cast<std::int64_t>(static_cast<double>(bps) / 8.0 * 1.5);
  (void)session.set_data_rate_limits(bytes, 1.0);
}

void append_annex_b(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data, bool sync,
                    const platform::H264FormatDescription* format) {
  if (sync && format != nullptr) {
    for (std::size_t index : {0u, 1u}) {
      auto set = format->parameter_set(index);
      if (set && set->data() != nullptr) append_nal(out, *set);
    }
  }
  std::size_t i = 0;
  while (i + 4 <= data.size()) {
    const std::size_t n = (std::size_t{data[i]} << 24) | (std::size_t{data[i + 1]} << 16) |
                          (std::size_t{data[i + 2]} << 8) | std::size_t{data[i + 3]};
    if (n > data.size() - i - 4) break;
    append_nal(out, data.subspan(i + 4, n));
    i += 4 + n;
  }
}

std::uint32_t rtp_timestamp(platform::MediaTime t, std::int64_t rate) {
  if (t.timescale <= 0) return 0;
  const __int128 ticks = static_cast<__int128>(t.value) * rate / t.timescale;
  return static_cast<std::uint32_t>(static_cast<unsigned __int128>(ticks));
}

void vt_output_callback(async::Sender<capture::EncodedFrame>& sink, platform::VtStatus status, std::uint32_t,
                        const platform::EncodedSample* sample) {
  if (status != platform::VtStatus::ok || sample == nullptr) return;
  capture::EncodedFrame frame;
  frame.data.reserve(sample->data.size() + 64);
  append_annex_b(frame.data, sample->data, !sample->not_sync, sample->format.get());
  frame.timestamp = rtp_timestamp(sample->presentation_time, kVideoClockRate);
  sink.try_send(std::move(frame));
}

Result<std::shared_ptr<H264Encoder>> create_h264_encoder(CaptureSize size, std::uint32_t fps, std::uint32_t bitrate_bps,
                                                         async::Sender<capture::EncodedFrame> video_frames) {
  // The callback owns the session's copy of the sender; it goes with the
  // compression session.
  auto created = platform::H264Session::create(
      size.width, size.height, platform::EncoderOptions{.enable_low_latency_rate_control = true},
      [sink = std::move(video_frames)](platform::VtStatus status, std::uint32_t flags,
                                       const platform::EncodedSample* sample) mutable {
        vt_output_callback(sink, status, flags, sample);
      });
  if (!created || !*created)
    return fail("VideoToolbox: не удалось создать кодер ({})",
                static_cast<std::int32_t>(created ? platform::VtStatus::ok : created.error()));
  auto& s = **created;
  // Results ignored: a property the encoder lacks leaves its default in force.
  (void)s.set_real_time(true);
  (void)s.set_profile_level(platform::H264Profile::constrained_baseline_auto_level);
  (void)s.set_allow_frame_reordering(false);
  (void)s.set_prioritize_encoding_speed_over_quality(true);
  set_encoder_bitrate(s, bitrate_bps);
  (void)s.set_max_key_frame_interval_duration(kMaxKeyFrameInterval);
  (void)s.set_expected_frame_rate(static_cast<std::int32_t>(fps));
  (void)s.prepare_to_encode_frames();
  return std::make_shared<H264Encoder>(std::move(*created));
}

void on_screen_sample(H264Encoder& encoder, const platform::ScreenSample& sample) {
  if (!sample.image) return;
  if (encoder.held.load() && encoder.held_frame_taken.exchange(true)) return;
  const bool key = encoder.force_keyframe.exchange(false);
  (void)encoder.compression_session->encode_frame(sample.image, sample.presentation_time,
                                                  platform::MediaTime::invalid(),
                                                  key ? &encoder.key_frame_options : nullptr);
}

}  // namespace velorin::capture
