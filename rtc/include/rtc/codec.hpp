#pragma once
// The codec table a peer connection negotiates from. Plain values; build one
// per peer connection on any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "rtc/error.hpp"

namespace rtc {

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "transport-cc", ...
  std::string parameter;  // "", "pli", "fir"
  bool operator==(const RtcpFeedback&) const = default;
};

struct Codec {
  std::string mime_type;  // "video/H264", "video/VP8", "audio/opus"
  uint8_t payload_type = 0;
  uint32_t clock_rate = 0;
  uint16_t channels = 0;  // 0: unspecified (video)
  std::string fmtp;       // the SDP fmtp parameters, "" for none
  std::vector<RtcpFeedback> feedback;
};

class CodecTable {
 public:
  // Adds a codec. Fails for a MIME type that is not "video/..." or
  // "audio/...", a zero clock rate, or a payload type outside 0..127 or
  // already registered.
  Result<> register_codec(Codec codec);

  // Adds the layer's own RTP/RTCP features: NACK and PLI feedback on video
  // codecs, transport-cc feedback on all codecs, and the header extensions
  // for mid, rtp-stream-id, repaired-rtp-stream-id and transport-wide
  // sequence numbers. Repeated feedback entries are merged.
  Result<> register_default_features();

  const std::vector<Codec>& codecs() const { return codecs_; }
  const std::vector<std::string>& header_extensions() const { return header_extensions_; }

 private:
  std::vector<Codec> codecs_;
  std::vector<std::string> header_extensions_;
};

}  // namespace rtc
