// The RFC 6184 payloader: where packets start and end, and the parameter
// sets it holds back for the next NAL unit.
#include "rtc/h264_payloader.hpp"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a NAL unit of size bytes: the header byte, then fill in every remaining byte.
Bytes nal(uint8_t header, size_t size, uint8_t fill = 0xab) {
  Bytes n(size, fill);
  n[0] = header;
  return n;
}

// Prefixes each unit with a four-byte start code 00 00 00 01, or a three-byte 00 00 01 when
// long_codes is false.
Bytes annex_b(std::initializer_list<Bytes> nals, bool long_codes = true) {
  Bytes out;
  for (const auto& n : nals) {
    if (long_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The headers give NAL types 7 (SPS), 8 (PPS) and 9 (access unit delimiter), since the type is the
// low five bits (0x67 & 0x1f = 7).
const Bytes kSps = nal(0x67, 12, 0x42), kPps = nal(0x68, 4, 0xce), kAud = {0x09, 0xf0};

TEST(H264Payloader, SmallNalUnitsGoOutWhole) {
  rtc::H264Payloader p(1200);
  Bytes a = nal(0x41, 100), b = nal(0x41, 1200);
  for (bool long_codes : {true, false}) {
    auto out = p.payload(annex_b({kAud, a, b}, long_codes));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);  // the delimiter is dropped
    EXPECT_EQ((*out)[0], a);
    EXPECT_EQ((*out)[1], b);  // exactly at the limit: still one packet
  }
}

TEST(H264Payloader, LargeNalUnitsBecomeFuA) {
  rtc::H264Payloader p(1200);
  // That is 2407 bytes. Without its header byte, the 2406-byte body splits into FU-A packets of 2
  // header bytes plus at most 1198 body bytes each, 1198+1198+10, so three packets.
  Bytes big = nal(0x65, 1 + 1198 * 2 + 10);  // IDR slice, NRI 3
  for (size_t i = 1; i < big.size(); ++i) big[i] = uint8_t(i);
  auto out = p.payload(annex_b({big}));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  Bytes joined{0x65};
  for (size_t i = 0; i < out->size(); ++i) {
    const auto& fu = (*out)[i];
    EXPECT_LE(fu.size(), 1200u);
    // 0x65 has F = 0 and NRI = 3 (0x60), so the indicator is 0x60 | 28 = 0x7c. The FU header's low
    // bits keep type 5.
    EXPECT_EQ(fu[0], 0x60 | 28) << "FU indicator keeps F and NRI";
    EXPECT_EQ(fu[1] & 0x1f, 5) << "FU header carries the NAL type";
    EXPECT_EQ(bool(fu[1] & 0x80), i == 0) << "start bit";
    EXPECT_EQ(bool(fu[1] & 0x40), i == out->size() - 1) << "end bit";
    joined.insert(joined.end(), fu.begin() + 2, fu.end());
  }
  EXPECT_EQ((*out)[0].size(), 1200u);
  EXPECT_EQ(joined, big);
}

TEST(H264Payloader, ParameterSetsTravelAsStapABeforeTheNextNal) {
  rtc::H264Payloader p(1200);
  Bytes idr = nal(0x65, 50);
  auto out = p.payload(annex_b({kSps, kPps, idr}));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  const Bytes& stap = (*out)[0];
  // STAP-A indicator with NRI 3, then each unit preceded by its 16-bit length: 0,12 then the SPS,
  // and 0,4 then the PPS, 21 bytes in all.
  Bytes expected{0x60 | 24, 0, 12};
  expected.insert(expected.end(), kSps.begin(), kSps.end());
  expected.insert(expected.end(), {0, 4});
  expected.insert(expected.end(), kPps.begin(), kPps.end());
  EXPECT_EQ(stap, expected);
  EXPECT_EQ((*out)[1], idr);
}

TEST(H264Payloader, ParameterSetsAreHeldAcrossCalls) {
  rtc::H264Payloader p(1200);
  // The encoder hands the parameter sets apart from the frame.
  auto first = p.payload(annex_b({kSps, kPps}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  Bytes idr = nal(0x65, 3000);
  auto second = p.payload(annex_b({idr}));
  ASSERT_TRUE(second);
  // One STAP-A with the held SPS and PPS, then the 3000-byte IDR. Its 2999-byte body needs three
  // FU-A packets of 1198, 1198 and 603 bytes.
  ASSERT_EQ(second->size(), 4u);
  EXPECT_EQ((*second)[0][0] & 0x1f, 24);
  EXPECT_EQ((*second)[1][0] & 0x1f, 28);
  // Sent once only.
  auto third = p.payload(annex_b({nal(0x41, 10)}));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->size(), 1u);
}

TEST(H264Payloader, ParameterSetsThatDoNotFitGoSingly) {
  // A STAP-A of both sets would take 1+2+30+2+10 = 45 bytes, above the 40-byte limit. So they go
  // as single packets, followed by the 5-byte slice.
  rtc::H264Payloader p(40);
  Bytes sps = nal(0x67, 30), pps = nal(0x68, 10);
  auto out = p.payload(annex_b({sps, pps, nal(0x41, 5)}));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0], sps);
  EXPECT_EQ((*out)[1], pps);
}

TEST(H264Payloader, EmptyAndForeignInput) {
  rtc::H264Payloader p(1200);
  auto empty = p.payload({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // There is no start code in front, so payload returns a failed result rather than an empty list.
  Bytes avcc{0, 0, 0, 5, 0x65, 1, 2, 3, 4};  // length-prefixed, not Annex B
  EXPECT_FALSE(p.payload(avcc));
  // Start codes with no NAL bytes between or after them yield an empty list, not a failure.
  Bytes only_codes{0, 0, 0, 1, 0, 0, 1};
  auto none = p.payload(only_codes);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
