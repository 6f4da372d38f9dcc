/*
 * Keeps the codec table a peer connection negotiates from. register_codec validates each codec and
 * appends it. register_default_features then adds this layer's RTCP feedback to the codecs
 * registered so far and appends its header extension URIs. Entries that are already present are
 * skipped, so calling it again changes nothing.
 */
#include "rtc/codec.hpp"

#include <algorithm>

#include "log.hpp"

namespace rtc {
namespace {

void add_feedback(Codec& codec, RtcpFeedback fb) {
  // A linear search keeps a feedback entry that the caller already supplied from being added
  // twice.
  if (std::find(codec.feedback.begin(), codec.feedback.end(), fb) == codec.feedback.end()) {
    codec.feedback.push_back(std::move(fb));
  }
}

}  // namespace

Result<> CodecTable::register_codec(Codec codec) {
  if (!codec.mime_type.starts_with("video/") && !codec.mime_type.starts_with("audio/")) {
    return fail(detail::cat("codec: bad MIME type \"", codec.mime_type, "\""));
  }
  // Both accepted prefixes are six characters long, so a bare "audio/" is refused while
  // "audio/opus" passes.
  if (codec.mime_type.size() <= 6) return fail("codec: MIME type without a codec name");
  if (codec.clock_rate == 0) return fail(detail::cat("codec ", codec.mime_type, ": clock rate 0"));
  // payload_type is a uint8_t, so this check catches values 128 through 255.
  if (codec.payload_type > 127) return fail(detail::cat("codec ", codec.mime_type, ": payload type above 127"));
  for (const Codec& c : codecs_) {
    if (c.payload_type == codec.payload_type) {
      return fail(detail::cat("codec ", codec.mime_type, ": payload type ", int(codec.payload_type), " taken"));
    }
  }
  codecs_.push_back(std::move(codec));
  return {};
}

Result<> CodecTable::register_default_features() {
  // Only codecs registered before this call get the feedback; codecs registered after it get none.
  for (Codec& codec : codecs_) {
    if (codec.mime_type.starts_with("video/")) {
      add_feedback(codec, {"nack", ""});
      add_feedback(codec, {"nack", "pli"});
    }
    add_feedback(codec, {"transport-cc", ""});
  }
  for (const char* uri : {"urn:ietf:params:rtp-hdrext:sdes:mid", "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                          "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
                          "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}) {
    if (std::find(header_extensions_.begin(), header_extensions_.end(), uri) == header_extensions_.end()) {
      header_extensions_.emplace_back(uri);
    }
  }
  return {};
}

}  // namespace rtc
