#pragma once
// The RTP fixed header (RFC 3550 section 5.1): the one writer and the one
// reader of it in the program. Plain functions; any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace rtc {

inline constexpr std::size_t kRtpHeaderSize = 12;

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  // The first byte's other fields, kept so that a parsed header written back
  // leaves the packet's CSRC list, extension and padding as they were.
  bool padding = false;
  bool extension = false;
  uint8_t csrc_count = 0;  // 0..15
  bool operator==(const RtpHeader&) const = default;
};

// Writes the 12 fixed bytes (version 2) at the start of `out`, which must
// hold at least kRtpHeaderSize bytes.
void write_rtp_header(std::span<uint8_t> out, const RtpHeader& header);

// The header alone: its fixed fields and its whole length (the fixed part,
// the CSRC list and the extension), or nothing when that is not version 2 or
// longer than the packet. The padding is not looked at: for code that only
// needs the header, such as SRTP, which covers the padding with the payload.
struct RtpHeaderView {
  RtpHeader header;
  std::size_t size = 0;
};
std::optional<RtpHeaderView> read_rtp_header(std::span<const uint8_t> packet);

// A packet that parses: its fixed header, and where the payload lies once the
// CSRC list, the header extension and the padding are taken off.
struct RtpPacketView {
  RtpHeader header;
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
};

// Reads a datagram as RTP: version 2, and the CSRC list, extension and
// padding within its length. Anything else gives nothing.
std::optional<RtpPacketView> parse_rtp(std::span<const uint8_t> datagram);

}  // namespace rtc
