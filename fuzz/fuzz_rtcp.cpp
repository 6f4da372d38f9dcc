// libFuzzer target: RTCP compound packets as they come from a peer after
// SRTCP (receiver reports, NACK, PLI, FIR and anything else).
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1500) return 0;  // one datagram
  std::span<const uint8_t> packet(data, size);
  (void)rtc::rtcp::is_rtcp(packet);
  auto parsed = rtc::rtcp::parse(packet);
  if (parsed) {
    for (const auto& nack : parsed->nacks) {
      if (nack.seqs.size() > size * 17) __builtin_trap();  // at most 17 per 4-byte FCI entry
    }
  }
  return 0;
}
