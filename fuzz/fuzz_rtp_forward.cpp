// libFuzzer target: the datagrams the ffmpeg road's forwarder reads from its
// local socket, from the current ffmpeg child or from anyone else.
// Input: a series of records, each a control byte then a 2-byte big-endian
// length then that many bytes (cut short at the end of the input). Control
// bit 0: the datagram is the child's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtc/rtp.hpp"
#include "session/rtp.hpp"

namespace {

using velorin::session::Forward;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  constexpr std::uint32_t kSsrc = 0x5EED1234u;
  constexpr std::uint8_t kPt = 102;
  velorin::session::RtpSplicer splicer(kSsrc, kPt, 60);
  std::vector<std::uint8_t> datagram;
  std::optional<std::uint16_t> last_seq;
  size_t at = 0;
  while (at + 3 <= size) {
    std::uint8_t control = data[at];
    size_t len = size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    len = std::min(len, size - at);
    len = std::min<size_t>(len, 2048);  // what one read takes
    datagram.assign(data + at, data + at + len);
    at += len;
    // Bit 0: the datagram came from the current ffmpeg child.
    auto what = velorin::session::forward_datagram(splicer, datagram, (control & 1) != 0);
    check(splicer.retired_count() <= velorin::session::RtpSplicer::kMaxRetired);
    if (what == Forward::TooLong) check(len > velorin::session::kMaxForwardedPacket);
    if (what != Forward::Send) continue;
    // What goes to the track is one RTP packet of the session's stream.
    check(datagram.size() == len && len <= velorin::session::kMaxForwardedPacket);
    auto out = rtc::parse_rtp(datagram);
    check(out.has_value());
    check(out->header.ssrc == kSsrc);
    check(out->header.payload_type == kPt);
    last_seq = out->header.sequence;
  }
  (void)last_seq;
  return 0;
}
