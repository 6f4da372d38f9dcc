#include <gtest/gtest.h>

#include "session/rtp.hpp"

namespace velorin::session {
namespace {

std::vector<std::uint8_t> packet(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, bool marker = false) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> payload = {1, 2, 3};
  write_rtp(out, {marker, 102, seq, ts, ssrc}, payload);
  return out;
}

TEST(Rtp, HeaderRoundTrip) {
  auto p = packet(0xDEADBEEF, 65535, 0x01020304, true);
  ASSERT_EQ(p.size(), 15u);
  EXPECT_EQ(p[0], 0x80);
  EXPECT_EQ(p[1], 0x80 | 102);
  auto parsed = parse_rtp(p);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sequence, 65535);
  EXPECT_EQ(parsed->timestamp, 0x01020304u);
  EXPECT_EQ(parsed->ssrc, 0xDEADBEEFu);
}

TEST(Rtp, ParseRefusesWhatDoesNotFit) {
  auto good = packet(1, 2, 3);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  auto with = [&](auto fn) {
    auto p = good;
    fn(p);
    return p;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", good, true},
           {"short", {0x80, 0, 0}, false},
           {"version 1", with([](auto& p) { p[0] = 0x40; }), false},
           {"CSRC count past the end", with([](auto& p) { p[0] = 0x81; }), false},
           {"extension past the end", with([](auto& p) { p[0] = 0x90; }), false},
           {"padding past the end", with([](auto& p) { p[0] = 0xA0, p.back() = 200; }), false},
           {"padding zero", with([](auto& p) { p[0] = 0xA0, p.back() = 0; }), false},
           {"padding of three", with([](auto& p) { p[0] = 0xA0, p.back() = 3; }), true},
       }) {
    EXPECT_EQ(parse_rtp(c.bytes).has_value(), c.ok) << c.name;
  }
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
  auto send = [&](std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts) -> std::optional<ParsedRtp> {
    auto p = packet(ssrc, seq, ts, true);
    if (!s.rewrite(p)) return std::nullopt;
    EXPECT_EQ(p[1], 0x80 | 125) << "marker kept, payload type replaced";
    return parse_rtp(p);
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
