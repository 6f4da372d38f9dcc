/*
 * Writes and reads the RTP header. write_rtp_header packs the fixed fields into out, bytes 0 to
 * 11. read_rtp_header checks the version and returns the fields together with the full header
 * size, counting the CSRC list and any extension. parse_rtp then removes the padding to find where
 * the payload starts and how long it is.
 */
#include "rtc/rtp.hpp"

namespace rtc {
namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

void write_rtp_header(std::span<uint8_t> out, const RtpHeader& h) {
  // Version 2 in the top bits. Only the P, X and CC bits are set; the CSRC list and extension
  // bytes are not written. out must hold at least 12 bytes.
  out[0] = uint8_t(0x80 | (h.padding ? 0x20 : 0) | (h.extension ? 0x10 : 0) | (h.csrc_count & 0x0f));
  out[1] = uint8_t((h.marker ? 0x80 : 0) | (h.payload_type & 0x7f));
  out[2] = uint8_t(h.sequence >> 8);
  out[3] = uint8_t(h.sequence);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = uint8_t(h.timestamp >> (24 - 8 * i));
    out[8 + i] = uint8_t(h.ssrc >> (24 - 8 * i));
  }
}

// RFC 3550 section 5.1 (fixed header, CSRC list, padding) and 5.3.1
// (extension: 4 bytes, then its length in 32-bit words).
std::optional<RtpHeaderView> read_rtp_header(std::span<const uint8_t> d) {
  // Anything that is not version 2 or is shorter than the fixed header is rejected.
  if (d.size() < kRtpHeaderSize || (d[0] >> 6) != 2) return std::nullopt;
  RtpHeaderView v;
  v.header = {(d[1] & 0x80) != 0, uint8_t(d[1] & 0x7f), be16(&d[2]),        be32(&d[4]),
              be32(&d[8]),        (d[0] & 0x20) != 0,   (d[0] & 0x10) != 0, uint8_t(d[0] & 0x0f)};
  // Each CSRC takes 4 bytes, so CC = 2 adds 8.
  std::size_t header = kRtpHeaderSize + 4u * v.header.csrc_count;
  if (d.size() < header) return std::nullopt;
  if (v.header.extension) {
    if (d.size() < header + 4) return std::nullopt;
    // The extension's own 4-byte header holds its length in words at offset 2, e.g. 3 adds 4 + 12
    // bytes.
    header += 4 + 4u * be16(&d[header + 2]);
    if (d.size() < header) return std::nullopt;
  }
  v.size = header;
  return v;
}

std::optional<RtpPacketView> parse_rtp(std::span<const uint8_t> d) {
  auto h = read_rtp_header(d);
  if (!h) return std::nullopt;
  RtpPacketView v;
  v.header = h->header;
  const std::size_t header = h->size;
  std::size_t pad = 0;
  if (v.header.padding) {  // the last byte counts the padding, itself included
    pad = d.back();
    // Example: a 100-byte packet with a 12-byte header and a last byte of 4 leaves a payload of
    // 84; zero or a count reaching into the header fails.
    if (pad == 0 || header + pad > d.size()) return std::nullopt;
  }
  v.payload_offset = header;
  v.payload_size = d.size() - header - pad;
  return v;
}

}  // namespace rtc
