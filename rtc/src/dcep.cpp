/*
 * Encodes and parses the DCEP DATA_CHANNEL_OPEN message (RFC 8832), and reads two kinds of usrsctp
 * notification: which incoming streams the peer reset, and an association's new state. Multi-byte
 * message fields are big-endian and are assembled byte by byte. Notifications are copied out with
 * memcpy rather than read in place.
 */
#include "dcep.hpp"

#include <usrsctp.h>

#include <algorithm>
#include <cstring>

namespace rtc::detail {

std::optional<ChannelOpen> parse_channel_open(std::string_view m) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(m[i]); };
  // The fixed part is 12 bytes: message type, channel type, two priority bytes that this code
  // neither reads nor sets, four bytes of reliability parameter, then the label and protocol
  // lengths. The label and protocol follow.
  if (m.size() < 12 || byte(0) != kDcepOpen) return std::nullopt;
  const uint8_t type = byte(1);
  const uint32_t reliability = uint32_t(byte(4)) << 24 | uint32_t(byte(5)) << 16 | uint32_t(byte(6)) << 8 | byte(7);
  const size_t label_len = size_t(byte(8)) << 8 | byte(9), protocol_len = size_t(byte(10)) << 8 | byte(11);
  if (12 + label_len + protocol_len > m.size()) return std::nullopt;
  ChannelOpen open;
  // A clear high bit in the channel type means ordered. Low bits equal to 0x01 mean a
  // retransmission limit, clamped to 16 bits, so a limit of 70000 becomes 65535.
  open.ordered = !(type & 0x80);
  if ((type & 0x7f) == 0x01) open.max_retransmits = uint16_t(std::min<uint32_t>(reliability, 65535));
  open.label = m.substr(12, label_len);
  open.protocol = m.substr(12 + label_len, protocol_len);
  return open;
}

std::string encode_channel_open(const ChannelOpen& open) {
  std::string out(12, '\0');
  out[0] = char(kDcepOpen);
  // An unordered channel with a limit of 3 gives channel type 0x81 and reliability bytes 00 00 00
  // 03.
  out[1] = char((open.ordered ? 0 : 0x80) | (open.max_retransmits ? 0x01 : 0));
  const uint32_t rel = open.max_retransmits.value_or(0);
  for (int i = 0; i < 4; ++i) out[4 + i] = char(rel >> (24 - 8 * i));
  out[8] = char(open.label.size() >> 8);
  out[9] = char(open.label.size());
  out[10] = char(open.protocol.size() >> 8);
  out[11] = char(open.protocol.size());
  out += open.label;
  out += open.protocol;
  return out;
}

namespace {

// The notification copied into aligned storage, so that its fields can be
// read as the structure usrsctp defines.
template <typename T>
bool read_header(std::span<const uint8_t> bytes, T& out) {
  if (bytes.size() < sizeof(T)) return false;
  std::memcpy(&out, bytes.data(), sizeof(T));
  return true;
}

}  // namespace

std::vector<uint16_t> incoming_stream_resets(std::span<const uint8_t> notification) {
  std::vector<uint16_t> out;
  sctp_stream_reset_event head;
  if (!read_header(notification, head) || head.strreset_type != SCTP_STREAM_RESET_EVENT) return out;
  if (!(head.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return out;
  const size_t fixed = sizeof(sctp_stream_reset_event);
  const size_t said = head.strreset_length >= fixed ? (head.strreset_length - fixed) / sizeof(uint16_t) : 0;
  // read_header has already checked that the notification holds the fixed part, so this
  // subtraction cannot underflow.
  const size_t present = (notification.size() - fixed) / sizeof(uint16_t);
  // Neither the stated length nor the buffer size is used alone: if the length states three ids
  // but the buffer holds two, two are read.
  const size_t count = std::min(said, present);
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint16_t sid;
    std::memcpy(&sid, notification.data() + fixed + i * sizeof(uint16_t), sizeof sid);
    out.push_back(sid);
  }
  return out;
}

std::optional<uint16_t> association_change(std::span<const uint8_t> notification) {
  sctp_assoc_change head;
  if (!read_header(notification, head) || head.sac_type != SCTP_ASSOC_CHANGE) return std::nullopt;
  return head.sac_state;
}

}  // namespace rtc::detail
