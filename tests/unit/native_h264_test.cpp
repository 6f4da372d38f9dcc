// The pure parts of native H.264 capture: sizes, bit rates, the Annex B form
// of encoder samples and their RTP timestamps.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "capture/h264_encoder.hpp"

namespace velorin::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Expected values follow a doubled (Retina) size, capped in width and kept even: 1512x982 doubles
// to 3024x1964, a 1919 cap gives width 1918, and height 1964·1918/3024 ≈ 1245.7 comes down to the
// even 1244. A cap of 0 means no cap, a cap above the doubled width does not enlarge, degenerate
// sizes come out 4x4, and caps below 4 give 2x2.
TEST(CaptureSize, RetinaPixelsCappedEvenAndInProportion) {
  struct Case {
    std::int32_t w, h;
    std::uint32_t max;
    CaptureSize expected;
  };
  const Case cases[] = {
      {1512, 982, 1920, {1920, 1246}},
      {1440, 900, 0, {2880, 1800}},
      {1512, 982, 1919, {1918, 1244}},
      {1512, 982, 4000, {3024, 1964}},
      {1, 1, 0, {4, 4}},
      {1000, 500, 3, {2, 2}},
      {-5, 0, 0, {4, 4}},
      {1920, 1080, 1, {2, 2}},
  };
  for (auto c : cases) EXPECT_EQ(capture_size(c.w, c.h, c.max), c.expected) << c.w << "x" << c.h << " max " << c.max;
}

// k and m (either case) multiply by a thousand and a million, and results are clamped to 500
// kbit/s to 50 Mbit/s (300k becomes 500000). Surrounding whitespace, including the no-break and
// ideographic spaces, is trimmed. Text that does not parse, including a space before the suffix,
// hex, inf and nan, falls back to 8000000. Overflow clamps to the top and underflow to the bottom.
TEST(ParseBitrate, SuffixesDefaultsAndClamps) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"8M", 8000000},
      {"2.5m", 2500000},
      {"300k", 500000},
      {"100M", 50000000},
      {"6000000", 6000000},
      {"", 8000000},
      {"fast", 8000000},
      {" 3M\t", 3000000},
      {"3 M", 8000000},
      {"4500K", 4500000},
      {"+.5e1m", 5000000},
      {"-5k", 500000},
      {"1e400", 50000000},
      {"1e-400", 500000},
      {"k", 8000000},
      {"inf", 8000000},
      {"nan", 8000000},
      {"0x10M", 8000000},
      {"\u00a07M\u3000", 7000000},
      {"5.m", 5000000},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(parse_bitrate(text), expected) << '"' << text << '"';
}

// Records the rate properties a compression session is given.
class RateRecorder : public platform::H264Session {
 public:
  using VtStatus = platform::VtStatus;
  VtStatus set_real_time(bool) override { return VtStatus::ok; }
  VtStatus set_profile_level(platform::H264Profile) override { return VtStatus::ok; }
  VtStatus set_allow_frame_reordering(bool) override { return VtStatus::ok; }
  VtStatus set_prioritize_encoding_speed_over_quality(bool) override { return VtStatus::ok; }
  VtStatus set_average_bit_rate(std::int32_t bps) override {
    average = bps;
    return VtStatus::ok;
  }
  VtStatus set_data_rate_limits(std::int64_t b, double s) override {
    bytes = b;
    seconds = s;
    return VtStatus::property_not_supported;  // a failure is ignored
  }
  VtStatus set_max_key_frame_interval_duration(double) override { return VtStatus::ok; }
  VtStatus set_expected_frame_rate(std::int32_t) override { return VtStatus::ok; }
  VtStatus prepare_to_encode_frames() override { return VtStatus::ok; }
  VtStatus encode_frame(std::shared_ptr<const platform::ImageBuffer>, platform::MediaTime, platform::MediaTime,
                        const platform::FrameOptions*) override {
    return VtStatus::ok;
  }
  VtStatus complete_frames() override { return VtStatus::ok; }
  void invalidate() override {}

  // These stay 0 unless set_encoder_bitrate calls the matching setter.
  std::int32_t average = 0;
  std::int64_t bytes = 0;
  double seconds = 0;
};

// The byte limit is one and a half times the rate, in bytes, over one second: 2500000·1.5/8 =
// 468750. For 1000001 the exact 187500.1875 is truncated to 187500.
TEST(SetEncoderBitrate, AverageAndOneAndAHalfTimesPerSecond) {
  for (auto [bps, bytes] : {std::pair<std::uint32_t, std::int64_t>{2500000, 468750},
                            {500000, 93750},
                            {50000000, 9375000},
                            {1000001, 187500}}) {
    RateRecorder r;
    set_encoder_bitrate(r, bps);
    EXPECT_EQ(r.average, static_cast<std::int32_t>(bps));
    EXPECT_EQ(r.bytes, bytes) << bps;
    EXPECT_EQ(r.seconds, 1.0);
  }
}

// A format description holding one SPS and one PPS with 4-byte length prefixes.
class Parameters : public platform::H264FormatDescription {
 public:
  Parameters(Bytes sps, Bytes pps) : sets_{std::move(sps), std::move(pps)} {}
  std::size_t parameter_set_count() const override { return 2; }
  std::expected<std::span<const std::uint8_t>, platform::VtStatus> parameter_set(std::size_t i) const override {
    // An empty set reports parameter_error, which lets a test drop one set and see how the
    // conversion stops.
    if (i >= 2 || sets_[i].empty()) return std::unexpected(platform::VtStatus::parameter_error);
    return std::span<const std::uint8_t>(sets_[i]);
  }
  int nal_unit_header_length() const override { return 4; }

 private:
  Bytes sets_[2];
};

// Each 4-byte big-endian length prefix becomes a 00 00 00 01 start code. two_units holds a 3-byte
// unit and a 1-byte unit.
TEST(AnnexB, LengthPrefixesBecomeStartCodesWithParameterSetsOnKeyFrames) {
  const Parameters params({0x67, 0x42, 0xc0, 0x1f}, {0x68, 0xce});
  const Parameters no_pps({0x67, 0x42}, {});
  const Bytes two_units = {0, 0, 0, 3, 0x65, 0x88, 0x80, 0, 0, 0, 1, 0x06};
  struct Case {
    const char* what;
    Bytes data;
    bool sync;
    const platform::H264FormatDescription* format;
    Bytes expected;
  };
  // Sync frames get SPS then PPS in front. A unit whose length runs past the data ends the output,
  // keeping earlier units, and an input too short for a prefix yields nothing. A failing parameter
  // set stops the prepending after the sets already written. A null format adds none.
  const Case cases[] = {
      {"key frame", two_units, true, &params, {0,    0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 0, 1, 0x68,
                                               0xce, 0, 0, 0, 1,    0x65, 0x88, 0x80, 0, 0, 0, 1, 0x06}},
      {"other frame", {0, 0, 0, 2, 0x41, 0x9a}, false, &params, {0, 0, 0, 1, 0x41, 0x9a}},
      {"last prefix overruns", {0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41, 0x9a}, false, &params, {0, 0, 0, 1, 0x41}},
      {"prefix beyond 4 GiB", {0xff, 0xff, 0xff, 0xff, 0x41}, false, &params, {}},
      {"fewer than four bytes", {0, 0, 1}, false, &params, {}},
      {"empty unit", {0, 0, 0, 0, 0, 0, 0, 1, 0x41}, false, &params, {0, 0, 0, 1, 0, 0, 0, 1, 0x41}},
      {"parameter set missing", {}, true, &no_pps, {0, 0, 0, 1, 0x67, 0x42}},
      {"no format", {0, 0, 0, 1, 0x65}, true, nullptr, {0, 0, 0, 1, 0x65}},
  };
  for (const auto& c : cases) {
    Bytes out;
    append_annex_b(out, c.data, c.sync, c.format);
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

// The expected tick is value/timescale·90000, truncated toward zero and kept to its low 32 bits. A
// timescale of 0 or below gives 0.
TEST(RtpTimestamp, NinetyKilohertzExactWithoutOverflow) {
  struct Case {
    platform::MediaTime t;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {{1'000'000'000, 1'000'000'000}, 90000},
      {{1, 0}, 0},
      {{5, -1}, 0},
      {{601, 600}, 90150},  // 90150 exactly
      {{1, 3}, 30000},
      {{2, 3}, 60000},
      // 10^18 ns: 9e13 ticks, far beyond 64-bit products; the low 32 bits.
      {{1'000'000'000'000'000'000, 1'000'000'000}, static_cast<std::uint32_t>(90'000'000'000'000ULL)},
      {{-1, 1}, static_cast<std::uint32_t>(-90000)},
      {{-1, 180000}, 0},  // truncated toward zero
  };
  for (auto c : cases) EXPECT_EQ(rtp_timestamp(c.t, kVideoClockRate), c.expected) << c.t.value << "/" << c.t.timescale;
}

// The callback queues one frame per usable sample. A failing status, or the frame-dropped flag
// with no sample, queues nothing.
TEST(VtOutputCallback, SendsGoodSamplesAndDropsTheRestSilently) {
  auto [tx, rx] = async::make_queue<capture::EncodedFrame>(0);
  auto params = std::make_shared<Parameters>(Bytes{0x67}, Bytes{0x68});
  const Bytes data = {0, 0, 0, 1, 0x65};
  // The sample with the false flag gets the parameter sets in front. Its {3, 1} time is 3 s, or
  // 270000 ticks.
  platform::EncodedSample key{data, false, {3, 1}, {}, params};
  // The {0, 0} time has a zero timescale, so the frame is stamped 0.
  platform::EncodedSample delta{data, true, {0, 0}, {}, params};
  vt_output_callback(tx, platform::VtStatus::ok, 0, &key);
  vt_output_callback(tx, platform::VtStatus::encoder_malfunction, 0, &key);
  vt_output_callback(tx, platform::VtStatus::ok, platform::kEncodeInfoFrameDropped, nullptr);
  vt_output_callback(tx, platform::VtStatus::ok, 0, &delta);
  platform::EncodedSample empty{{}, true, {1, 1}, {}, params};
  vt_output_callback(tx, platform::VtStatus::ok, 0, &empty);

  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, (Bytes{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65}));
  EXPECT_EQ(first->timestamp, 270000u);
  auto second = rx.try_receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, (Bytes{0, 0, 0, 1, 0x65}));
  EXPECT_EQ(second->timestamp, 0u);
  auto third = rx.try_receive();  // an empty access unit is still sent
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->data.empty());
  EXPECT_FALSE(rx.try_receive());

  // With the receiver gone the send cannot be delivered. The test only requires that this call
  // returns without failing.
  rx.reset();  // the session is gone: frames are dropped without complaint
  vt_output_callback(tx, platform::VtStatus::ok, 0, &key);
}

}  // namespace
}  // namespace velorin::capture
