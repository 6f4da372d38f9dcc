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
  // Receives the payloads of one call in sending order. A payload comes as
  // two pieces to be written one after the other: a short head the payloader
  // made (a FU-A indicator and header, or a whole STAP-A; may be empty) and
  // a body that lies in the caller's access unit (may be empty). Both are
  // valid only during the call.
  class Sink {
   public:
    virtual void add(std::span<const uint8_t> head, std::span<const uint8_t> body) = 0;

   protected:
    ~Sink() = default;
  };

  explicit H264Payloader(size_t max_payload = 1200);

  // Cuts one Annex B access unit into RTP payloads, in sending order:
  // single NAL unit packets, FU-A fragments (RFC 6184 section 5.8) for NAL
  // units larger than the limit. SPS and PPS are held back and go out as one
  // STAP-A (section 5.7.1) right before the next other NAL unit, also when
  // that unit comes in a later call. Access unit delimiters are dropped.
  // An empty input gives no payloads; input that does not begin with a start
  // code is refused.
  Result<std::vector<std::vector<uint8_t>>> payload(std::span<const uint8_t> annex_b);

  // The same payloads handed to `sink` as they are cut, without copying the
  // access unit; gives their number. Refused input reaches the sink not at
  // all.
  Result<size_t> payload(std::span<const uint8_t> annex_b, Sink& sink);

 private:
  size_t emit_nal(std::span<const uint8_t> nal, Sink& sink) const;
  size_t flush_parameter_sets(Sink& sink);

  size_t max_payload_;
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  std::vector<uint8_t> stap_;  // the STAP-A being handed over
};

}  // namespace rtc
