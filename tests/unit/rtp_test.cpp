#include "session/rtp.hpp"

#include <gtest/gtest.h>

#include "rtc/rtp.hpp"

namespace velorin::session {
namespace {

std::vector<std::uint8_t> packet(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, bool marker = false) {
  std::vector<std::uint8_t> out(rtc::kRtpHeaderSize, 0);
  rtc::write_rtp_header(out, {marker, 102, seq, ts, ssrc});
  out.insert(out.end(), {1, 2, 3});
  return out;
}

TEST(Rtp, SequenceStartAndFrameStep) {
  EXPECT_EQ(first_sequence(305419896), 4660);
  EXPECT_EQ(ts_step(30), 3000u);
  EXPECT_EQ(ts_step(200), 750u);
  EXPECT_EQ(ts_step(7), 9000u);
  EXPECT_EQ(ts_step(60), 1500u);
}

TEST(Rtp, SplicesSuccessiveStreams) {
  const std::uint32_t video = 0x11223344;
  RtpSplicer s(video, 125, 30);
  auto send = [&](std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts) -> std::optional<rtc::RtpHeader> {
    auto p = packet(ssrc, seq, ts, true);
    if (!s.rewrite(p)) return std::nullopt;
    EXPECT_EQ(p[1], 0x80 | 125) << "marker kept, payload type replaced";
    return rtc::parse_rtp(p)->header;
  };
  // The first stream passes unchanged apart from SSRC and payload type.
  auto a1 = send(0xA, 499, 87000);
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->sequence, 499);
  EXPECT_EQ(a1->timestamp, 87000u);
  EXPECT_EQ(a1->ssrc, video);
  send(0xA, 500, 90000);
  // Stream B continues at 501, one frame (3000) after 90000.
  auto b1 = send(0xB, 7, 123);
  EXPECT_EQ(b1->sequence, 501);
  EXPECT_EQ(b1->timestamp, 93000u);
  auto b2 = send(0xB, 8, 3123);
  EXPECT_EQ(b2->sequence, 502);
  EXPECT_EQ(b2->timestamp, 96000u);
  EXPECT_FALSE(send(0xA, 501, 93000)) << "a straggler of the replaced stream";
  // Wrapping: stream C starts right below the wrap of both counters.
  auto c1 = send(0xC, 65535, 0xFFFFFFFF);
  EXPECT_EQ(c1->sequence, 503);
  EXPECT_EQ(c1->timestamp, 99000u);
  auto c2 = send(0xC, 0, 2999);
  EXPECT_EQ(c2->sequence, 504);
  EXPECT_EQ(c2->timestamp, 102000u);
  std::vector<std::uint8_t> junk = {1, 2, 3};
  EXPECT_FALSE(s.rewrite(junk));
}

TEST(Rtp, SplicingKeepsTheCsrcListExtensionAndPayload) {
  // ffmpeg may send a CSRC entry and a header extension: only the four
  // rewritten fields change.
  std::vector<std::uint8_t> p = {0x91, 0x61, 0, 9, 0, 0, 0, 5, 0, 0, 0, 0xA,  // CC 1, X, marker off, PT 97
                                 1,    2,    3, 4,                            // CSRC
                                 0xBE, 0xDE, 0, 1, 7, 7, 7, 7,                // extension, one word
                                 0x41, 0x42};
  auto before = p;
  RtpSplicer s(0x55667788, 100, 60);
  ASSERT_TRUE(s.rewrite(p));
  auto h = rtc::parse_rtp(p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header, (rtc::RtpHeader{false, 100, 9, 5, 0x55667788, false, true, 1}));
  EXPECT_EQ(p[0], before[0]);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 12, p.end()),
            std::vector<std::uint8_t>(before.begin() + 12, before.end()));
  EXPECT_EQ(h->payload_offset, 24u);
  EXPECT_EQ(h->payload_size, 2u);
}

TEST(Rtp, TheListOfReplacedStreamsStaysShort) {
  RtpSplicer s(1, 96, 30);
  for (std::uint32_t ssrc = 100; ssrc < 10100; ++ssrc) {
    auto p = packet(ssrc, 1, 0);
    ASSERT_TRUE(s.rewrite(p)) << ssrc;
  }
  EXPECT_EQ(s.retired_count(), RtpSplicer::kMaxRetired);
  // The most recently replaced streams are still told apart.
  for (std::uint32_t ssrc = 10099 - RtpSplicer::kMaxRetired; ssrc < 10099; ++ssrc) {
    auto p = packet(ssrc, 2, 0);
    EXPECT_FALSE(s.rewrite(p)) << ssrc;
  }
}

TEST(Rtp, SsrcsAlwaysDiffer) {
  auto v = video_ssrc_from_clock();
  EXPECT_NE(v, audio_ssrc_for(v));
  EXPECT_EQ(audio_ssrc_for(v) ^ v, 0x0A0D10A0u);
}

}  // namespace
}  // namespace velorin::session
