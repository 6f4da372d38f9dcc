#pragma once
// The data-channel open protocol (RFC 8832) and the pieces of SCTP glue that
// read what the peer sends, as pure functions: no socket, no state. Every
// input here comes from the remote peer and may be anything.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::detail {

inline constexpr uint8_t kDcepOpen = 0x03, kDcepAck = 0x02;

// What a DATA_CHANNEL_OPEN message asks for.
struct ChannelOpen {
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;  // the partially reliable "rexmit" kind only
  std::string label, protocol;
  bool operator==(const ChannelOpen&) const = default;
};

// Reads a DATA_CHANNEL_OPEN (RFC 8832 section 5.1); none when the message is
// another control message or shorter than its own lengths say.
std::optional<ChannelOpen> parse_channel_open(std::string_view message);
// Writes one; parse_channel_open gives back what went in.
std::string encode_channel_open(const ChannelOpen& open);

// The stream numbers of an SCTP_STREAM_RESET_EVENT notification that resets
// incoming streams; empty for any other notification. Reads no byte past
// `notification`, whatever its length fields say.
std::vector<uint16_t> incoming_stream_resets(std::span<const uint8_t> notification);

// The association's new state when the notification is an
// SCTP_ASSOC_CHANGE; none otherwise.
std::optional<uint16_t> association_change(std::span<const uint8_t> notification);

}  // namespace rtc::detail
