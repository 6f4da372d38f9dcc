#pragma once
// Offer/answer (RFC 8829 section 5.3): what our answer accepts from a remote
// offer, given the codec table and the local tracks.
#include <optional>
#include <string>
#include <vector>

#include "rtc/codec.hpp"
#include "rtc/track.hpp"
#include "sdp.hpp"

namespace rtc::detail {

struct Negotiated {
  sdp::Answer answer;                            // without ICE, fingerprint and candidates
  std::vector<std::vector<Codec>> track_codecs;  // per local track, in add order
  std::vector<bool> track_active;                // the answer sends this track
  // The transport: taken from the section carrying the BUNDLE tag.
  std::string remote_ufrag, remote_pwd, remote_fingerprint, remote_setup;
  std::vector<std::string> remote_candidates;
  std::optional<uint16_t> remote_sctp_port;  // set when data channels were accepted
  uint64_t remote_max_message_size = 65536;
};

// Fails when the offer has no usable transport (no ICE credentials, no
// SHA-256 fingerprint, rtcp-mux missing on an accepted RTP section).
Result<Negotiated> negotiate(const sdp::Session& offer, const CodecTable& codecs, const std::vector<TrackInit>& tracks,
                             const std::string& cname);

// RFC 6184 section 8.1 / RFC 6184 profile-level-id: true when an offered H.264
// format can carry what our fmtp describes (packetization mode and profile).
int h264_match(const std::string& ours, const std::string& theirs);

}  // namespace rtc::detail
