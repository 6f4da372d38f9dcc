// libFuzzer target: the SDP reader and the offer/answer logic behind it, on
// untrusted offers. A parsed offer is also negotiated and answered, so the
// writer sees whatever the reader lets through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "negotiation.hpp"
#include "sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 262144) return 0;  // the signalling socket's message limit
  auto session = rtc::sdp::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!session) return 0;
  static const rtc::CodecTable table = [] {
    rtc::CodecTable t;
    (void)t.register_codec({"video/H264",
                            102,
                            90000,
                            0,
                            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                            {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}});
    (void)t.register_codec({"audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1", {}});
    (void)t.register_default_features();
    return t;
  }();
  auto n = rtc::detail::negotiate(*session, table,
                                  {{"video", "screen", "velorin", 1}, {"audio", "sound", "velorin", 2}}, "cname");
  if (n) (void)rtc::sdp::write(n->answer);
  return 0;
}
