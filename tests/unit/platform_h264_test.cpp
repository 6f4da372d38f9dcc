/*
 * Tests the simulated hardware H.264 encoder session end to end. A Collector copies each output
 * callback under a mutex. session() builds an encoder for real-time constrained baseline without
 * reordering and prepares it, at() gives nanosecond timestamps, and pattern() makes moving images.
 * Most tests call complete_frames after each frame to stay in step. They then inspect the outputs,
 * or rebuild an Annex B stream through nal_units and annex_b for ffprobe and ffmpeg.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "env_fixture.hpp"
#include "platform/capture_sim.hpp"
#include "platform/h264_session.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Holds copies of a callback's values so nothing refers back to the EncodedSample after the
// callback returns; has_sample is false when a callback brings no sample, as for a dropped frame.
struct Out {
  VtStatus status = VtStatus::ok;
  std::uint32_t flags = 0;
  bool has_sample = false;
  std::vector<std::uint8_t> data;
  bool not_sync = false;
  MediaTime pts;
  std::shared_ptr<const H264FormatDescription> format;
};

class Collector {
 public:
  H264Session::OutputCallback callback() {
    // The lambda captures this, so the Collector must outlive any session calling it; the copy is
    // built before the lock, which then covers only the push.
    return [this](VtStatus status, std::uint32_t flags, const EncodedSample* s) {
      Out o{status, flags, s != nullptr};
      if (s) {
        o.data.assign(s->data.begin(), s->data.end());
        o.not_sync = s->not_sync;
        o.pts = s->presentation_time;
        o.format = s->format;
      }
      std::lock_guard lock(mutex_);
      outs_.push_back(std::move(o));
    };
  }
  std::vector<Out> outs() {
    std::lock_guard lock(mutex_);
    return outs_;
  }

 private:
  std::mutex mutex_;
  std::vector<Out> outs_;
};

// Blocks of random grey scrolling sideways: detailed, but predictable
// from the previous frame.
std::shared_ptr<ImageBuffer> pattern(int w, int h, int frame) {
  auto img = ImageBuffer::create_nv12(w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = img->mutable_plane(0) + y * img->stride(0);
    for (int x = 0; x < w; ++x) {
      // Luma comes in 8x8 blocks whose grey is hashed from block column and row; adding 3*frame to
      // x shifts the picture 3 pixels left per frame, and % 220 keeps values in 16..235.
      std::uint32_t v = static_cast<std::uint32_t>(((x + 3 * frame) / 8) * 2654435761u ^ (y / 8) * 40503u);
      row[x] = static_cast<std::uint8_t>(16 + (v >> 7) % 220);
    }
  }
  // The second plane has half the rows and a full row of bytes each, filled with 96 plus a
  // diagonal ramp mod 64 that moves with the frame.
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w; ++x)
      img->mutable_plane(1)[y * img->stride(1) + x] = static_cast<std::uint8_t>(96 + (x + y + frame) % 64);
  return img;
}

std::unique_ptr<H264Session> session(int w, int h, Collector& c, int bitrate = 2'000'000, int fps = 30) {
  auto s = H264Session::create(w, h, {true}, c.callback());
  EXPECT_TRUE(s);
  auto& x = **s;
  EXPECT_EQ(x.set_real_time(true), VtStatus::ok);
  EXPECT_EQ(x.set_profile_level(H264Profile::constrained_baseline_auto_level), VtStatus::ok);
  EXPECT_EQ(x.set_allow_frame_reordering(false), VtStatus::ok);
  EXPECT_EQ(x.set_prioritize_encoding_speed_over_quality(true), VtStatus::ok);
  EXPECT_EQ(x.set_average_bit_rate(bitrate), VtStatus::ok);
  // Bytes per 1.0 s window at 1.5 times the average: 2,000,000 / 8 * 1.5 = 375,000 bytes, i.e. 3
  // Mbit/s.
  EXPECT_EQ(x.set_data_rate_limits(static_cast<std::int64_t>(bitrate / 8.0 * 1.5), 1.0), VtStatus::ok);
  EXPECT_EQ(x.set_max_key_frame_interval_duration(2.0), VtStatus::ok);
  EXPECT_EQ(x.set_expected_frame_rate(fps), VtStatus::ok);
  EXPECT_EQ(x.prepare_to_encode_frames(), VtStatus::ok);
  return std::move(*s);
}

MediaTime at(int frame, int fps = 30) {
  // Frame 30 at 30 fps lands exactly 1 s after frame 0, on a nanosecond timescale starting at 1000
  // s; the key-frame interval test depends on that.
  return {1'000'000'000LL * 1000 + frame * 1'000'000'000LL / fps, 1'000'000'000};
}

// The NAL units of a length-prefixed sample; fails the test when the
// prefixes do not add up to the data exactly.
std::vector<std::vector<std::uint8_t>> nal_units(const std::vector<std::uint8_t>& data) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t i = 0;
  // Each unit is a 4-byte big-endian length followed by that many bytes: 00 00 00 02 AA BB gives
  // one unit, AA BB. An overrun is reported and stops the walk before reading past the end, and
  // the final check catches leftover bytes.
  while (i + 4 <= data.size()) {
    std::size_t n = (std::size_t{data[i]} << 24) | (data[i + 1] << 16) | (data[i + 2] << 8) | data[i + 3];
    EXPECT_LE(i + 4 + n, data.size());
    if (i + 4 + n > data.size()) break;
    out.emplace_back(data.begin() + i + 4, data.begin() + i + 4 + n);
    i += 4 + n;
  }
  EXPECT_EQ(i, data.size());
  return out;
}

std::string annex_b(const std::vector<Out>& outs) {
  std::string s;
  const char code[] = {0, 0, 0, 1};
  for (const auto& o : outs) {
    if (!o.has_sample) continue;
    // Sync samples are preceded by every parameter set from their format, since the sample data
    // carries none; each unit gets a 4-byte start code.
    if (!o.not_sync)
      for (std::size_t k = 0; k < o.format->parameter_set_count(); ++k) {
        auto ps = *o.format->parameter_set(k);
        s.append(code, 4).append(reinterpret_cast<const char*>(ps.data()), ps.size());
      }
    for (const auto& nal : nal_units(o.data))
      s.append(code, 4).append(reinterpret_cast<const char*>(nal.data()), nal.size());
  }
  return s;
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  // pclose returns the wait status, which is 0 only when the command exited with 0.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

class H264 : public velorin::test::EnvTest {
 protected:
  void TearDown() override {
    sim::clear_capture_failures();
    EnvTest::TearDown();
  }
};

TEST_F(H264, OutputDecodesWithFfmpeg) {
  constexpr int W = 640, H = 416, N = 40;
  Collector c;
  auto s = session(W, H, c);
  sim::TestCard card(1, W, H, 8);
  std::vector<std::vector<std::uint8_t>> sources;
  for (int i = 0; i < N; ++i) {
    auto img = card.next_frame(i, at(i), true);
    std::vector<std::uint8_t> y(W * H);
    for (int r = 0; r < H; ++r) std::copy_n(img->plane(0) + r * img->stride(0), W, y.begin() + r * W);
    sources.push_back(std::move(y));
    FrameOptions key{true};
    // Frame 20 is forced to be a key frame, and frames 19 and 20 are among those compared after
    // decoding.
    ASSERT_EQ(s->encode_frame(img, at(i), {1, 30}, i == 20 ? &key : nullptr), VtStatus::ok);
    ASSERT_EQ(s->complete_frames(), VtStatus::ok);  // keeps the pool free
  }
  auto outs = c.outs();
  ASSERT_EQ(outs.size(), static_cast<std::size_t>(N));
  auto path = home_ / "out.h264";
  velorin::test::write_all(path, annex_b(outs));

  int status = 0;
  std::string probe =
      run("/usr/bin/ffprobe -v error -count_frames -show_entries "
          "stream=width,height,profile,has_b_frames,nb_read_frames -of default=nw=1 " +
              path.string(),
          &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(probe.find("width=640\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=416\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("profile=Constrained Baseline\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("has_b_frames=0\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=40\n"), std::string::npos) << probe;

  auto raw = home_ / "out.yuv";
  run("/usr/bin/ffmpeg -v error -xerror -y -i " + path.string() + " -f rawvideo -pix_fmt nv12 " + raw.string() +
          " 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  std::string pixels = velorin::test::read_all(raw);
  // A decoded NV12 frame is W*H luma bytes plus half that in chroma: 640*416*3/2 = 399,360, times
  // 40 gives 15,974,400.
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(N) * W * H * 3 / 2);
  for (int i : {0, 19, 20, N - 1}) {
    double diff = 0;
    const auto* y = reinterpret_cast<const std::uint8_t*>(pixels.data()) + static_cast<std::size_t>(i) * W * H * 3 / 2;
    for (int k = 0; k < W * H; ++k) diff += std::abs(int{y[k]} - int{sources[i][k]});
    EXPECT_LT(diff / (W * H), 2.0) << "frame " << i;
  }
}

TEST_F(H264, SyncSamplesCarryTheParameterSetsApart) {
  Collector c;
  auto s = session(320, 240, c);
  FrameOptions key{true}, plain{false};
  for (int i = 0; i < 12; ++i) {
    // Frames 5 and 9 ask for a key frame; frame 6 passes false, which forces nothing, so only 0, 5
    // and 9 are sync.
    ASSERT_EQ(s->encode_frame(pattern(320, 240, i), at(i), {1, 30},
                              i == 5 || i == 9 ? &key
                              : i == 6         ? &plain
                                               : nullptr),
              VtStatus::ok);
    ASSERT_EQ(s->complete_frames(), VtStatus::ok);  // in step, as capture paces it
  }
  auto outs = c.outs();
  ASSERT_EQ(outs.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    const Out& o = outs[i];
    ASSERT_TRUE(o.has_sample) << i;
    EXPECT_EQ(o.status, VtStatus::ok);
    EXPECT_EQ(o.pts.value, at(i).value);
    bool sync = i == 0 || i == 5 || i == 9;
    EXPECT_EQ(o.not_sync, !sync) << i;
    auto nals = nal_units(o.data);
    ASSERT_FALSE(nals.empty()) << i;
    for (const auto& nal : nals) {
      // The low five bits of a NAL header give its type: 5 is an IDR slice, 1 a non-IDR slice, 7
      // and 8 the SPS and PPS.
      int type = nal[0] & 0x1F;
      EXPECT_NE(type, 7);  // no parameter sets in the data
      EXPECT_NE(type, 8);
      EXPECT_EQ(type, sync ? 5 : 1) << i;
    }
    ASSERT_TRUE(o.format);
    EXPECT_EQ(o.format->nal_unit_header_length(), 4);
    ASSERT_EQ(o.format->parameter_set_count(), 2u);
    EXPECT_EQ((*o.format->parameter_set(0))[0] & 0x1F, 7);
    EXPECT_EQ((*o.format->parameter_set(1))[0] & 0x1F, 8);
    EXPECT_EQ(o.format->parameter_set(2).error(), VtStatus::parameter_error);
  }
  // Constrained baseline: profile_idc 66 with constraint_set1.
  auto sps = *outs[0].format->parameter_set(0);
  EXPECT_EQ(sps[1], 66);
  EXPECT_TRUE(sps[2] & 0x40);
  // The lowest level that holds 300 macroblocks at 30 fps and 3 Mbit/s
  // (the data-rate ceiling) is 2.1.
  EXPECT_EQ(sps[3], 21);
}

TEST_F(H264, KeyFramesAtLeastEveryIntervalByTime) {
  Collector c;
  auto s = session(160, 96, c);
  // With a 1.0 s interval, frames 30 and 60 fall exactly 1 s after the previous key frame, so 75
  // frames give three sync samples.
  ASSERT_EQ(s->set_max_key_frame_interval_duration(1.0), VtStatus::ok);
  for (int i = 0; i < 75; ++i) {
    ASSERT_EQ(s->encode_frame(pattern(160, 96, i), at(i), {1, 30}, nullptr), VtStatus::ok);
    ASSERT_EQ(s->complete_frames(), VtStatus::ok);
  }
  std::vector<int> sync;
  auto outs = c.outs();
  for (int i = 0; i < static_cast<int>(outs.size()); ++i)
    if (outs[i].has_sample && !outs[i].not_sync) sync.push_back(i);
  EXPECT_EQ(sync, (std::vector<int>{0, 30, 60}));
}

TEST_F(H264, BitRateChangesLive) {
  constexpr int W = 640, H = 416;
  Collector c;
  auto s = session(W, H, c, 4'000'000);
  auto encode = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_EQ(s->encode_frame(pattern(W, H, i), at(i), {1, 30}, nullptr), VtStatus::ok);
      ASSERT_EQ(s->complete_frames(), VtStatus::ok);
    }
  };
  encode(0, 60);
  ASSERT_EQ(s->set_average_bit_rate(400'000), VtStatus::ok);
  ASSERT_EQ(s->set_data_rate_limits(75'000, 1.0), VtStatus::ok);
  encode(60, 120);
  auto outs = c.outs();
  ASSERT_EQ(outs.size(), 120u);
  auto bytes = [&](int from, int to) {
    std::size_t n = 0;
    for (int i = from; i < to; ++i) n += outs[i].data.size();
    return n;
  };
  // Each window is one second, taken after the first 30 frames at each rate have passed.
  std::size_t high = bytes(30, 60), low = bytes(90, 120);
  EXPECT_GT(high, 3 * low) << high << " vs " << low;
  // Roughly on target: 30 frames are one second.
  EXPECT_LT(low, 400'000 / 8 * 2);
  EXPECT_GT(high, 4'000'000 / 8 / 3);
}

TEST_F(H264, EveryFrameAnsweredOnceInOrder) {
  constexpr int W = 1280, H = 832, N = 24;
  Collector c;
  auto s = session(W, H, c);
  std::vector<std::shared_ptr<ImageBuffer>> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(pattern(W, H, i));
  FrameOptions key{true};
  // No complete_frames between submissions lets the encoder fall behind and drop frames, yet every
  // frame must still get exactly one callback.
  for (int i = 0; i < N; ++i)
    ASSERT_EQ(s->encode_frame(frames[i % 4], at(i), {1, 30}, i == 12 ? &key : nullptr), VtStatus::ok);
  ASSERT_EQ(s->complete_frames(), VtStatus::ok);
  auto outs = c.outs();
  ASSERT_EQ(outs.size(), static_cast<std::size_t>(N));
  std::int64_t last = -1;
  int first_sync_after_request = -1;
  for (int i = 0; i < N; ++i) {
    if (!outs[i].has_sample) {
      EXPECT_EQ(outs[i].flags & kEncodeInfoFrameDropped, kEncodeInfoFrameDropped);
      continue;
    }
    EXPECT_GT(outs[i].pts.value, last);
    last = outs[i].pts.value;
    if (i >= 12 && !outs[i].not_sync && first_sync_after_request < 0) first_sync_after_request = i;
  }
  // A request whose frame was dropped passes to the next frame encoded.
  int next_encoded = 12;
  while (next_encoded < N && !outs[next_encoded].has_sample) ++next_encoded;
  EXPECT_EQ(first_sync_after_request, next_encoded);
}

TEST_F(H264, InvalidateEndsCallbacks) {
  Collector c;
  auto s = session(1920, 1246, c);
  auto img = pattern(1920, 1246, 0);
  // Eight full-size frames are queued without waiting, so invalidate must return before all are
  // answered, and none may arrive afterwards.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(s->encode_frame(img, at(i), {1, 30}, nullptr), VtStatus::ok);
  s->invalidate();
  std::size_t seen = c.outs().size();
  EXPECT_LT(seen, 8u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.outs().size(), seen);
  EXPECT_EQ(s->encode_frame(img, at(9), {1, 30}, nullptr), VtStatus::invalid_session);
  EXPECT_EQ(s->set_average_bit_rate(1'000'000), VtStatus::invalid_session);
  EXPECT_EQ(s->complete_frames(), VtStatus::invalid_session);
}

TEST_F(H264, CreateAndEncodeRefuseBadInput) {
  Collector c;
  // Zero sizes and odd widths or heights give parameter_error; 8192 square fails with some error.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 0}, {320, 0}, {15, 16}, {321, 240}, {320, 241}})
    EXPECT_EQ(H264Session::create(w, h, {}, c.callback()).error(), VtStatus::parameter_error) << w << "x" << h;
  EXPECT_FALSE(H264Session::create(8192, 8192, {}, c.callback()));
  EXPECT_FALSE(H264Session::create(320, 240, {}, nullptr));

  sim::fail_encoder_creation(VtStatus::allocation_failed);
  EXPECT_EQ(H264Session::create(320, 240, {}, c.callback()).error(), VtStatus::allocation_failed);
  sim::clear_capture_failures();

  auto s = session(320, 240, c);
  // A frame of the wrong size, a null frame and a negative bit rate are each refused.
  EXPECT_EQ(s->encode_frame(pattern(640, 480, 0), at(0), {}, nullptr), VtStatus::parameter_error);
  EXPECT_EQ(s->encode_frame(nullptr, at(0), {}, nullptr), VtStatus::parameter_error);
  EXPECT_EQ(s->set_average_bit_rate(-1), VtStatus::parameter_error);
}

}  // namespace
}  // namespace platform
