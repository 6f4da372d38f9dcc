// libFuzzer target: datagrams on the session's local RTP socket (what an
// ffmpeg child, or anything else on the machine, sends there), read by the
// RTP header reader and re-stamped by the splicer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/rtp.hpp"
#include "session/rtp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;  // the forwarder's receive buffer
  std::vector<uint8_t> packet(data, data + size);
  auto view = rtc::parse_rtp(packet);
  if (view && view->payload_offset + view->payload_size > size) __builtin_trap();
  velorin::session::RtpSplicer splicer(0x5EED1234u, 102, 60);
  if (splicer.rewrite(packet)) {
    if (!view || packet.size() != size || packet[0] != data[0]) __builtin_trap();  // only the four fields change
    auto again = rtc::parse_rtp(packet);
    if (!again || again->header.ssrc != 0x5EED1234u || again->payload_offset != view->payload_offset) __builtin_trap();
  } else if (view) {
    __builtin_trap();  // the first packet of the first stream always passes
  }
  return 0;
}
