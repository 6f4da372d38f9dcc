// RTCP writing and reading (RFC 3550, 4585, 5104), including the damaged
// packets a peer or an attacker may send.
#include "rtcp.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rtc::rtcp;

// Sender info is given positionally as SSRC, NTP time, RTP time, packet count and octet count, the
// order read back below. The ten-character CNAME makes the SDES chunk end with its null terminator
// and padding, which the size check covers.
TEST(Rtcp, SenderReportWithCnameRoundTrips) {
  SenderInfo info{0x11223344, 0x0102030405060708ull, 90000, 42, 4200};
  auto packet = build_sender_report(info, "abcdefghij");
  EXPECT_EQ(packet.size() % 4, 0u);
  EXPECT_TRUE(is_rtcp(packet));
  // Packet type 200 is the sender report, so it must lead the compound packet the builder writes.
  EXPECT_EQ(packet[1], 200);
  auto parsed = parse(packet);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->sender_reports.size(), 1u);
  const auto& sr = parsed->sender_reports[0];
  EXPECT_EQ(sr.ssrc, info.ssrc);
  EXPECT_EQ(sr.ntp_time, info.ntp_time);
  EXPECT_EQ(sr.rtp_time, 90000u);
  EXPECT_EQ(sr.packet_count, 42u);
  EXPECT_EQ(sr.octet_count, 4200u);
}

TEST(Rtcp, FeedbackMessagesRoundTrip) {
  // The list crosses a wrap (65535, 0) and must keep that order through the round trip. With the
  // RFC 4585 bitmask covering PID+1 to PID+16, 116 still fits with 100, while 117 needs a new
  // entry.
  std::vector<uint16_t> seqs{100, 101, 105, 116, 117, 65535, 0, 3};
  auto nack = build_nack(1, 0xabcdef01, seqs);
  auto pli = build_pli(1, 0xabcdef01);
  auto fir = build_fir(1, 0xabcdef01, 7);
  std::vector<uint8_t> compound;
  for (const auto* p : {&nack, &pli, &fir}) compound.insert(compound.end(), p->begin(), p->end());
  auto parsed = parse(compound);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->nacks.size(), 1u);
  EXPECT_EQ(parsed->nacks[0].media_ssrc, 0xabcdef01u);
  EXPECT_EQ(parsed->nacks[0].seqs, seqs);
  EXPECT_EQ(parsed->pli, std::vector<uint32_t>{0xabcdef01});
  EXPECT_EQ(parsed->fir, std::vector<uint32_t>{0xabcdef01});
}

TEST(Rtcp, ReadsChromiumsReceiverReport) {
  // RR with one report block followed by a REMB (PSFB fmt 15, ignored).
  std::vector<uint8_t> rr{0x81, 201,  0,   7,   0,    0,    0, 1, 0x12, 0x34, 0x56, 0x78, 0x20, 0xff,
                          0xff, 0xfe, 0,   1,   0x10, 0x00, 0, 0, 0,    9,    0,    0,    0,    0,
                          0,    0,    0,   0,   0x8f, 206,  0, 5, 0,    0,    0,    1,    0,    0,
                          0,    0,    'R', 'E', 'M',  'B',  1, 0, 0,    1,    0x12, 0x34, 0x56, 0x78};
  auto parsed = parse(rr);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->report_blocks.size(), 1u);
  EXPECT_EQ(parsed->report_blocks[0].ssrc, 0x12345678u);
  EXPECT_EQ(parsed->report_blocks[0].fraction_lost, 0x20);
  // Cumulative loss is a signed 24-bit field, so it must come back negative, not as a large
  // unsigned count.
  EXPECT_EQ(parsed->report_blocks[0].cumulative_lost, -2);
  EXPECT_EQ(parsed->report_blocks[0].highest_seq, 0x11000u);
  // The REMB shares packet type 206 with PLI, so only the format number keeps it out of pli.
  EXPECT_TRUE(parsed->pli.empty());
}

TEST(Rtcp, DamagedPacketsAreErrors) {
  auto good = build_pli(1, 2);
  std::vector<std::vector<uint8_t>> bad{
      {},
      {0x80, 201},
      {0x40, 201, 0, 1, 0, 0, 0, 1},  // version 1
      {0x81, 201, 0, 1, 0, 0, 0, 1},  // report block beyond the packet
      {0x80, 200, 0, 1, 0, 0, 0, 1},  // sender report without sender info
      {0x80, 201, 0, 9, 0, 0, 0, 1},  // length beyond the packet
      {0xa0, 201, 0, 1, 0, 0, 0, 0},  // padding count 0
      {0xa0, 201, 0, 1, 0, 0, 0, 9},  // padding longer than the body
      {0x81, 206, 0, 1, 0, 0, 0, 1},  // short feedback
  };
  // A valid packet plus one stray byte. A trailing fragment too short for an RTCP header must fail
  // the whole parse rather than be dropped.
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0x80);
  bad.push_back(trailing);
  for (const auto& b : bad) EXPECT_FALSE(parse(b)) << b.size();
}

}  // namespace
