// The RTP fixed header: what is written, and what the reader accepts.
#include "rtc/rtp.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace rtc {
namespace {

// Sizing the vector to kRtpHeaderSize first gives write_rtp_header existing bytes to overwrite.
// The three-byte default payload is the payload_size the round-trip test expects.
std::vector<uint8_t> packet(const RtpHeader& h, std::vector<uint8_t> rest = {1, 2, 3}) {
  std::vector<uint8_t> out(kRtpHeaderSize);
  write_rtp_header(out, h);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(RtpHeader, WrittenBytesAndRoundTrip) {
  struct Case {
    const char* name;
    RtpHeader h;
    std::vector<uint8_t> bytes;  // the 12 written
  };
  // Each case lists the twelve bytes expected on the wire. The second byte holds the marker in its
  // top bit and the payload type below it, so true with 127 gives 0xFF.
  for (const auto& c : std::vector<Case>{
           {"plain", {false, 96, 1, 2, 3}, {0x80, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
           {"marker and high values",
            {true, 127, 65535, 0x01020304, 0xDEADBEEF},
            {0x80, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 0xDE, 0xAD, 0xBE, 0xEF}},
           {"payload type cut to 7 bits", {false, 0xE6, 0, 0, 0}, {0x80, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
       }) {
    auto p = packet(c.h);
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 12), c.bytes) << c.name;
    auto v = parse_rtp(p);
    ASSERT_TRUE(v) << c.name;
    auto want = c.h;
    // The writer keeps only the low seven bits of the payload type, so the expected read-back does
    // the same: 0xE6 & 0x7f is 0x66.
    want.payload_type &= 0x7f;
    EXPECT_EQ(v->header, want) << c.name;
    EXPECT_EQ(v->payload_offset, 12u) << c.name;
    EXPECT_EQ(v->payload_size, 3u) << c.name;
  }
}

TEST(RtpHeader, ReaderTakesOffCsrcExtensionAndPadding) {
  const std::vector<uint8_t> payload = {9, 9, 9, 9, 9};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    size_t offset = 0, size = 0;
  };
  // Builds a header with sequence 1 and SSRC 3 and a first byte chosen per case, then appends the
  // CSRC or extension bytes, the five-byte payload and any padding tail.
  auto with = [&](uint8_t first, std::vector<uint8_t> middle, std::vector<uint8_t> tail) {
    std::vector<uint8_t> p = {first, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    p.insert(p.end(), middle.begin(), middle.end());
    p.insert(p.end(), payload.begin(), payload.end());
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  // Two CSRCs add 8 bytes (12 + 8 = 20), and a one-word extension adds its 4-byte header plus 4
  // data bytes (also 20). With padding of three, the last byte counts itself, so the payload stays
  // 5.
  for (const auto& c : std::vector<Case>{
           {"plain", with(0x80, {}, {}), true, 12, 5},
           {"short", {0x80, 0, 0}, false},
           {"version 1", with(0x40, {}, {}), false},
           {"two CSRCs", with(0x82, {1, 1, 1, 1, 2, 2, 2, 2}, {}), true, 20, 5},
           {"CSRC count past the end", with(0x8F, {}, {}), false},
           {"extension of one word", with(0x90, {0xBE, 0xDE, 0, 1, 7, 7, 7, 7}, {}), true, 20, 5},
           {"extension past the end", with(0x90, {0xBE, 0xDE, 0, 9}, {}), false},
           {"padding of three", with(0xA0, {}, {0, 0, 3}), true, 12, 5},
           {"padding past the end", with(0xA0, {}, {200}), false},
           {"padding zero", with(0xA0, {}, {0}), false},
       }) {
    // The header alone (what SRTP covers as associated data): the padding is
    // not its business.
    const bool bad_padding = std::string_view(c.name).starts_with("padding");
    auto h = read_rtp_header(c.bytes);
    // read_rtp_header ignores padding, so the padding cases succeed there even where parse_rtp
    // refuses them, and report only the 12-byte fixed header.
    ASSERT_EQ(h.has_value(), c.ok || bad_padding) << c.name;
    if (h) EXPECT_EQ(h->size, c.ok ? c.offset : kRtpHeaderSize) << c.name;
    if (h) EXPECT_EQ(h->header.ssrc, 3u) << c.name;

    auto v = parse_rtp(c.bytes);
    ASSERT_EQ(v.has_value(), c.ok) << c.name;
    if (!v) continue;
    EXPECT_EQ(v->payload_offset, c.offset) << c.name;
    EXPECT_EQ(v->payload_size, c.size) << c.name;
    EXPECT_EQ(v->header.sequence, 1) << c.name;
    // Written back, the first byte is unchanged.
    auto copy = c.bytes;
    write_rtp_header(copy, v->header);
    // The copy must match the input, so writing the header back keeps the CC, X and P bits already
    // in the first byte rather than writing a plain 0x80.
    EXPECT_EQ(copy, c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace rtc
