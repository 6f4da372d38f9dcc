// Sound to Opus packets: buffer shapes, the 48 kHz timeline with its
// resynchronisation, and packets decoded again by libopus.
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>

#include "capture/audio_encoder.hpp"
#include "capture/native_capture.hpp"
#include "env_fixture.hpp"
#include "media_test_support.hpp"
#include "platform/capture_sim.hpp"

namespace velorin::capture {
namespace {

using namespace std::chrono_literals;
using capture::AudioPacket;

// Planar stereo tone: `frames` frames starting at sample `start`.
struct Tone {
  // Sample data of the two channels; the buffers below point into these vectors, so a Tone must
  // stay alive and uncopied while a sample made from it is in use.
  std::vector<float> left, right;
  std::vector<platform::AudioBuffer> buffers;
  // Phase comes from the absolute index start + i, so Tone(pos, n) continues exactly where
  // Tone(pos - n, n) stopped and a stream built piece by piece stays one steady tone.
  Tone(std::uint64_t start, std::uint32_t frames, double left_hz = 440, double right_hz = 660) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(start + i) / kAudioRate;
      left.push_back(0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * left_hz * t)));
      right.push_back(0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * right_hz * t)));
    }
    // Each buffer is one planar channel, sized in bytes at four per float; it is set only after
    // both vectors are full, since push_back may move their data.
    buffers = {{1, left.data(), frames * 4}, {1, right.data(), frames * 4}};
  }
  // The frame count is the tone's length and the position is in ticks of `timescale`, so the same
  // sound can be placed anywhere on the timeline.
  platform::AudioSample sample(std::int64_t pos, std::int32_t timescale = kAudioRate) const {
    return {buffers, {}, static_cast<std::uint32_t>(left.size()), {pos, timescale}};
  }
};

class Opus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = new_audio_encoder(tx_);
    ASSERT_TRUE(e) << e.error().display();
    enc_ = std::move(*e);
  }
  // Drains every packet queued so far, checks each is non-empty and no larger than kMaxOpusPacket,
  // and returns their timestamps in order, leaving the queue empty for the next step.
  std::vector<std::uint32_t> timestamps() {
    std::vector<std::uint32_t> out;
    while (auto p = rx_.try_receive()) {
      EXPECT_GT(p->data.size(), 0u);
      EXPECT_LE(p->data.size(), kMaxOpusPacket);
      out.push_back(p->timestamp);
    }
    return out;
  }

  // Members are built in declaration order, so the queue must precede the references bound to its
  // two ends; enc_, declared last, is destroyed first.
  std::pair<async::Sender<AudioPacket>, async::Receiver<AudioPacket>> q_ = async::make_queue<AudioPacket>(0);
  async::Sender<AudioPacket>& tx_ = q_.first;
  async::Receiver<AudioPacket>& rx_ = q_.second;
  std::unique_ptr<AudioEncoder> enc_;
};

// Trace: 1024 frames at P make one 960-frame packet at P and leave 64 pending from P + 960. The
// next 1024 arrive exactly where those end, giving 1088: one packet at P + 960 and 128 left from P
// + 1920, ending at P + 2048.
TEST_F(Opus, PacketsFollowTheTimelineAndRestartAfterAGap) {
  const std::uint64_t P = 1'000'000;
  on_audio_sample(*enc_, Tone(0, 1024).sample(P));
  EXPECT_EQ(timestamps(), (std::vector<std::uint32_t>{P}));
  EXPECT_EQ(enc_->pending_frames(), 64u);
  EXPECT_EQ(enc_->pending_start(), P + 960);

  on_audio_sample(*enc_, Tone(0, 1024).sample(P + 1024));
  EXPECT_EQ(timestamps(), (std::vector<std::uint32_t>{P + 960}));
  EXPECT_EQ(enc_->pending_frames(), 128u);

  // 40 ms late: the pending frames are dropped and the timeline starts anew.
  const std::uint64_t late = P + 2048 + 2000;
  // This sample starts 2000 frames after the pending ones end, past the 960-frame tolerance, so
  // those 128 frames are discarded and the 1024 new ones give one packet at late with 64 pending.
  on_audio_sample(*enc_, Tone(0, 1024).sample(late));
  EXPECT_EQ(timestamps(), (std::vector<std::uint32_t>{late}));
  EXPECT_EQ(enc_->pending_frames(), 64u);
  EXPECT_EQ(enc_->pending_start(), late + 960);
}

// A second sample starting within 960 frames of 6000 either way joins the 40 pending frames (1040:
// a packet at 5960, 80 left); anything further restarts the timeline at its own position (1000: a
// packet there, 40 left).
TEST_F(Opus, GapsAndOverlapsUpTo960FramesAreIgnored) {
  struct Case {
    std::int64_t offset;  // from where the pending sound ends
    bool continued;
  };
  for (auto c : {Case{960, true}, Case{961, false}, Case{-960, true}, Case{-961, false}, Case{0, true}}) {
    // Rebuilds the encoder so each case starts empty; the queue is shared, but the timestamps()
    // call below empties it.
    SetUp();
    on_audio_sample(*enc_, Tone(0, 1000).sample(5000));  // one packet, 40 frames pending, ending at 6000
    timestamps();
    on_audio_sample(*enc_, Tone(0, 1000).sample(6000 + c.offset));
    const auto ts = timestamps();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0], c.continued ? 5960u : static_cast<std::uint32_t>(6000 + c.offset)) << c.offset;
    EXPECT_EQ(enc_->pending_frames(), c.continued ? 80u : 40u) << c.offset;
  }
}

// P + 960 is 2^32 + 860, so the second packet's 32-bit timestamp wraps to 860.
TEST_F(Opus, TimestampsWrapAtThirtyTwoBits) {
  const std::uint64_t P = (1ULL << 32) - 100;
  on_audio_sample(*enc_, Tone(0, 1920).sample(static_cast<std::int64_t>(P)));
  EXPECT_EQ(timestamps(), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(P), 860u}));
}

// Zero and negative timescales, an empty list with no frames, and a two-channel buffer of 8000
// bytes with no data pointer are each rejected without adding pending frames.
TEST_F(Opus, SamplesThatCannotBeReadAreSkipped) {
  Tone t(0, 2000);
  on_audio_sample(*enc_, t.sample(100, 0));
  on_audio_sample(*enc_, t.sample(100, -1));
  on_audio_sample(*enc_, {{}, {}, 0, {100, kAudioRate}});
  platform::AudioBuffer absent[] = {{2, nullptr, 8000}};
  on_audio_sample(*enc_, {absent, {}, 1000, {100, kAudioRate}});
  EXPECT_TRUE(timestamps().empty());
  EXPECT_EQ(enc_->pending_frames(), 0u);
  // Another timescale is converted to the 48 kHz clock.
  on_audio_sample(*enc_, t.sample(44100, 44100));
  EXPECT_EQ(timestamps(), (std::vector<std::uint32_t>{48000, 48960}));
}

// 960 zero-valued mono frames make exactly one packet, and it is queued rather than suppressed.
TEST_F(Opus, SilenceIsStillSent) {
  std::vector<float> zeros(960, 0.0f);
  platform::AudioBuffer mono[] = {{1, zeros.data(), 960 * 4}};
  on_audio_sample(*enc_, {mono, {}, 960, {0, kAudioRate}});
  EXPECT_EQ(timestamps().size(), 1u);
}

// With the receiving end gone the encoder still consumes whole packets: four of 960 frames are
// taken from 4096 and 256 stay pending.
TEST_F(Opus, AClosedQueueDropsPackets) {
  rx_.reset();
  on_audio_sample(*enc_, Tone(0, 4096).sample(0));
  EXPECT_EQ(enc_->pending_frames(), 4096u - 4 * 960);
}

// Values show where each output came from: a holds its index, b the negated index, and c holds
// channel + 10 × frame for six interleaved channels.
TEST(AudioShapes, EveryBufferListBecomesInterleavedStereo) {
  std::vector<float> a(1000), b(998), c(6 * 10 + 3);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = -static_cast<float>(i);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<float>(i % 6 + 10 * (i / 6));
  using B = platform::AudioBuffer;
  auto bytes = [](std::size_t n) { return static_cast<std::uint32_t>(n * 4); };

  // Mono, 480 samples: left = right.
  B mono[] = {{1, a.data(), bytes(480)}};
  auto m = stereo_frames(mono);
  ASSERT_EQ(m.size(), 960u);
  for (std::size_t f = 0; f < 480; ++f) EXPECT_TRUE(m[2 * f] == a[f] && m[2 * f + 1] == a[f]) << f;
  // A channel count of zero is read like mono: three floats become three duplicated frames.
  B zero_channels[] = {{0, a.data(), bytes(3)}};
  EXPECT_EQ(stereo_frames(zero_channels), (std::vector<float>{0, 0, 1, 1, 2, 2}));

  // Six interleaved channels: the first two; a partial frame at the end is dropped.
  B six[] = {{6, c.data(), bytes(c.size())}};
  // 63 floats hold 10 whole six-channel frames plus 3 left over; channels 0 and 1 of frame f
  // become left and right, 10f and 10f + 1.
  auto s = stereo_frames(six);
  ASSERT_EQ(s.size(), 20u);
  for (std::size_t f = 0; f < 10; ++f) EXPECT_TRUE(s[2 * f] == 10.0f * f && s[2 * f + 1] == 10.0f * f + 1) << f;

  // Planar buffers of 1000 and 998 floats: 998 frames; a third is ignored.
  B planar[] = {{1, a.data(), bytes(1000)}, {1, b.data(), bytes(998)}, {1, c.data(), bytes(4)}};
  // Two planar buffers of unequal length give as many frames as the shorter, 998; only the first
  // two buffers are read.
  auto p = stereo_frames(planar);
  ASSERT_EQ(p.size(), 2 * 998u);
  EXPECT_EQ(p[2 * 997], 997.0f);
  EXPECT_EQ(p[2 * 997 + 1], -997.0f);

  // A null data pointer in either channel yields no frames, as does an empty buffer list.
  B missing_right[] = {{1, a.data(), bytes(10)}, {1, nullptr, 40}};
  EXPECT_TRUE(stereo_frames(missing_right).empty());
  EXPECT_TRUE(stereo_frames({}).empty());

  const float two[] = {1.5f, -2.25f};
  // Ten bytes hold two whole floats; the last two bytes, less than one float, give no sample.
  std::vector<std::byte> raw(10);
  std::memcpy(raw.data(), two, 8);
  EXPECT_EQ(samples_f32(raw), (std::vector<float>{1.5f, -2.25f}));
}

// Decodes packets to interleaved stereo with libopus.
std::vector<float> decode(const std::vector<AudioPacket>& packets) {
  int err = 0;
  // One stereo decoder is kept for all packets, so decoder state carries from each packet to the
  // next.
  OpusDecoder* dec = opus_decoder_create(kAudioRate, 2, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<float> out;
  std::vector<float> frame(2 * 960);
  for (const auto& p : packets) {
    // Each packet must decode to 960 frames per channel, 20 ms at 48 kHz; only frames actually
    // returned are appended, two floats each.
    int n = opus_decode_float(dec, p.data.data(), static_cast<opus_int32>(p.data.size()), frame.data(), 960, 0);
    EXPECT_EQ(n, 960);
    if (n > 0) out.insert(out.end(), frame.begin(), frame.begin() + 2 * n);
  }
  opus_decoder_destroy(dec);
  return out;
}

// The frequency of a steady tone in one channel, from its rising zero
// crossings; the first 40 ms (the decoder settling) are left out.
double frequency(const std::vector<float>& stereo, int channel) {
  // 2 × 1920 floats is 1920 stereo frames, 40 ms at 48 kHz.
  const std::size_t skip = 2 * 1920;
  std::optional<double> first, last;
  int crossings = 0;
  // Starting at skip + 2 + channel and stepping by two keeps i on one channel, with i - 2 the
  // previous sample of that channel.
  for (std::size_t i = skip + 2 + channel; i < stereo.size(); i += 2) {
    const float a = stereo[i - 2], b = stereo[i];
    if (a < 0 && b >= 0) {
      // Linear interpolation places the crossing in frames: with a = -1 and b = 1 at frame 100, it
      // lies at 99.5.
      const double at = static_cast<double>(i / 2) - b / (b - a);
      if (!first)
        first = at;
      else
        ++crossings;
      last = at;
    }
  }
  // Fewer than two crossings leave no whole period to measure, so 0 is returned.
  if (!first || crossings == 0) return 0;
  // Whole periods over the frames they span: 100 periods of a 440 Hz tone cover about 10909
  // frames, and 100 × 48000 / 10909 ≈ 440.
  return crossings * kAudioRate / (*last - *first);
}

TEST_F(Opus, DecodedPacketsCarryTheTone) {
  // 47 samples of 1024 frames, 48128 in all, each continuing the phase; 50 packets of 960 fit,
  // with 128 frames still pending.
  for (std::uint64_t pos = 0; pos < 48000; pos += 1024) on_audio_sample(*enc_, Tone(pos, 1024).sample(pos));
  std::vector<AudioPacket> packets;
  while (auto p = rx_.try_receive()) packets.push_back(std::move(*p));
  ASSERT_EQ(packets.size(), 50u);
  // Contiguous sound from position 0 puts packet i at 960 × i.
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].timestamp, 960 * i);
  auto pcm = decode(packets);
  EXPECT_NEAR(frequency(pcm, 0), 440.0, 2.0);
  EXPECT_NEAR(frequency(pcm, 1), 660.0, 2.0);
}

// Restores the simulator's default audio layout after each test so a layout chosen here does not
// reach later tests.
class NativeSound : public test::EnvTest {
 protected:
  void TearDown() override {
    platform::sim::set_audio_layout({});
    EnvTest::TearDown();
  }
};

TEST_F(NativeSound, TheStreamsToneArrivesAsOpusInEveryBufferLayout) {
  using K = platform::sim::AudioLayout::Kind;
  struct Case {
    platform::sim::AudioLayout layout;
    double right_hz;
  };
  // Planar, six-channel interleaved and mono layouts; mono has a single channel, so the right side
  // repeats the left tone at 440 Hz.
  for (auto c : {Case{{K::planar, 2, 1024}, 660}, Case{{K::interleaved, 6, 441}, 660}, Case{{K::mono, 1, 480}, 440}}) {
    platform::sim::set_audio_layout(c.layout);
    auto [vtx, vrx] = async::make_queue<capture::EncodedFrame>(0);
    auto [atx, arx] = async::make_queue<AudioPacket>(0);
    std::vector<AudioPacket> packets;
    {
      // The capture is destroyed at the end of this block, before its packets are checked and
      // before the next case sets another layout.
      auto capture = start_native_capture(1, {.fps = 10, .width = 320}, vtx, atx);
      ASSERT_TRUE(capture) << capture.error().display();
      packets = test::take(arx, 30);
    }
    ASSERT_EQ(packets.size(), 30u);
    // Only the gaps are checked because the starting position is not fixed here; unsigned
    // subtraction keeps a gap of 960 correct even across a 32-bit wrap.
    for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i].timestamp - packets[i - 1].timestamp, 960u);
    auto pcm = decode(packets);
    EXPECT_NEAR(frequency(pcm, 0), 440.0, 2.0) << static_cast<int>(c.layout.kind);
    EXPECT_NEAR(frequency(pcm, 1), c.right_hz, 2.0) << static_cast<int>(c.layout.kind);
  }
}

}  // namespace
}  // namespace velorin::capture
