#pragma once
// RTP payloads for H.264 (RFC 6184, packetization mode 1).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/error.hpp"

namespace rtc {

class H264Payloader {
 public:
  explicit H264Payloader(size_t max_payload = 1200);

  // Cuts one Annex B access unit into RTP payloads, in sending order:
  // single NAL unit packets, FU-A fragments (RFC 6184 section 5.8) for NAL
  // units larger than the limit. SPS and PPS are held back and go out as one
  // STAP-A (section 5.7.1) right before the next other NAL unit, also when
  // that unit comes in a later call. Access unit delimiters are dropped.
  // An empty input gives no payloads; input that does not begin with a start
  // code is refused.
  Result<std::vector<std::vector<uint8_t>>> payload(std::span<const uint8_t> annex_b);

 private:
  void emit_nal(std::span<const uint8_t> nal, std::vector<std::vector<uint8_t>>& out) const;
  void flush_parameter_sets(std::vector<std::vector<uint8_t>>& out);

  size_t max_payload_;
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
};

}  // namespace rtc
