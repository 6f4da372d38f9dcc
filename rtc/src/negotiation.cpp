/*
 * Builds an answer to a parsed SDP offer. negotiate first picks the transport section and copies
 * its ICE credentials, SHA-256 fingerprint, setup role and candidates. It then walks every offered
 * section in order and emits exactly one answer section for each. The first SCTP application
 * section in the bundle is accepted for data. Audio and video sections keep each of our codecs
 * that has a best-scoring offered format, scored by match_score (and h264_match for H.264), both
 * reading fmtp through fmtp_params. Each local track is bound to at most one section of its kind,
 * and its negotiated codecs are returned alongside the answer.
 */
#include "negotiation.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "log.hpp"

namespace rtc::detail {
namespace {

// Splits an fmtp string on ';' into key/value pairs, trimming leading spaces and lowercasing keys
// but not values; items without '=' are dropped and a repeated key keeps its last value. Example:
// "A=1; b=2;c" gives {"a":"1","b":"2"}, and an empty string gives an empty map.
std::map<std::string, std::string> fmtp_params(const std::string& fmtp) {
  std::map<std::string, std::string> out;
  size_t p = 0;
  while (p < fmtp.size()) {
    size_t end = fmtp.find(';', p);
    if (end == std::string::npos) end = fmtp.size();
    std::string item = fmtp.substr(p, end - p);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    size_t eq = item.find('=');
    if (eq != std::string::npos) {
      std::string key = item.substr(0, eq);
      for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
      out[key] = item.substr(eq + 1);
    }
    // Stepping one past the ';' also ends the loop when end is the string size, so a trailing ';'
    // adds nothing.
    p = end + 1;
  }
  return out;
}

std::string lower(std::string s) {
  // Goes through unsigned char so that bytes above 127 never reach tolower as negative values.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Score of an offered format for one of our codecs: 0 = no match.
int match_score(const Codec& ours, const sdp::RtpMap& theirs) {
  // Takes the part of our mime type after '/'; without a '/', find gives npos, npos + 1 wraps to
  // 0, and the whole string is used.
  std::string name = ours.mime_type.substr(ours.mime_type.find('/') + 1);
  if (!sdp::iequals(name, theirs.name) || ours.clock_rate != theirs.clock_rate) return 0;
  if (ours.mime_type.starts_with("audio/")) {
    // Channel counts of 0, meaning unstated, count as 1, so an offer without a channel count
    // matches a codec of ours with channels 0 or 1.
    uint16_t a = ours.channels ? ours.channels : 1, b = theirs.channels ? theirs.channels : 1;
    return a == b ? 1 : 0;
  }
  // H.264 passes on h264_match's 0 to 2 score, so a format with the same profile and constraints
  // beats one sharing only the profile.
  if (sdp::iequals(name, "H264")) return h264_match(ours.fmtp, theirs.fmtp);
  if (sdp::iequals(name, "VP9")) {
    auto a = fmtp_params(ours.fmtp), b = fmtp_params(theirs.fmtp);
    // A missing profile-id counts as "0" on either side, so an offer that omits it matches our
    // codec only when ours is also "0" or omitted.
    std::string pa = a.contains("profile-id") ? a["profile-id"] : "0",
                pb = b.contains("profile-id") ? b["profile-id"] : "0";
    return pa == pb ? 1 : 0;
  }
  // Any other codec with the same name and clock rate scores 1 without looking at fmtp.
  return 1;
}

}  // namespace

// Scores two H.264 fmtp strings. It returns 0 when the packetization modes differ (absent means
// "0") or when either profile-level-id is not six characters. It returns 2 when the first four
// characters agree and 1 when only the first two do. A missing profile-level-id takes "42000a",
// and case is ignored. Example: ours "packetization-mode=1;profile-level-id=42e01f" against theirs
// "packetization-mode=1;profile-level-id=42E034" lowers the second to "42e034"; both start with
// "42e0", giving 2.
int h264_match(const std::string& ours, const std::string& theirs) {
  auto a = fmtp_params(ours), b = fmtp_params(theirs);
  auto mode = [](auto& m) { return m.contains("packetization-mode") ? m["packetization-mode"] : "0"; };
  if (mode(a) != mode(b)) return 0;
  std::string pa = lower(a.contains("profile-level-id") ? a["profile-level-id"] : "42000a");
  std::string pb = lower(b.contains("profile-level-id") ? b["profile-level-id"] : "42000a");
  if (pa.size() != 6 || pb.size() != 6) return 0;
  if (pa.substr(0, 4) == pb.substr(0, 4)) return 2;   // same profile and constraints
  return pa.substr(0, 2) == pb.substr(0, 2) ? 1 : 0;  // same profile_idc
}

Result<Negotiated> negotiate(const sdp::Session& offer, const CodecTable& table, const std::vector<TrackInit>& tracks,
                             const std::string& cname) {
  // track_codecs and track_active are indexed like tracks; used marks tracks already bound to a
  // section, so each track goes to at most one.
  Negotiated n;
  n.track_codecs.resize(tracks.size());
  n.track_active.resize(tracks.size(), false);
  std::vector<bool> used(tracks.size(), false);

  // The transport section: the BUNDLE tag, else the first section.
  const sdp::Media* transport = nullptr;
  for (const auto& m : offer.media) {
    // Without a BUNDLE group, the first section that survives this skip is the transport. With
    // one, only the section whose mid is the group's first qualifies, and if it is absent the
    // offer fails below.
    if (m.port == 0 && !m.bundle_only) continue;
    if (offer.bundle.empty() || m.mid == offer.bundle.front()) {
      transport = &m;
      break;
    }
  }
  if (!transport) return fail("SDP: the offer has no usable media section");
  if (transport->ice_ufrag.empty() || transport->ice_pwd.empty()) return fail("SDP: the offer has no ICE credentials");
  if (!sdp::iequals(transport->fingerprint_algorithm, "sha-256") || transport->fingerprint.empty()) {
    return fail("SDP: the offer has no SHA-256 fingerprint");
  }
  n.remote_ufrag = transport->ice_ufrag;
  n.remote_pwd = transport->ice_pwd;
  n.remote_fingerprint = transport->fingerprint;
  // A missing a=setup counts as actpass.
  n.remote_setup = transport->setup.empty() ? "actpass" : transport->setup;
  n.remote_candidates = transport->candidates;

  for (size_t mi = 0; mi < offer.media.size(); ++mi) {
    const sdp::Media& m = offer.media[mi];
    sdp::AnswerMedia a;
    a.kind = m.kind;
    a.proto = m.proto;
    // A section without a mid is named by its index: the third section becomes "2".
    a.mid = m.mid.empty() ? std::to_string(mi) : m.mid;
    // Without BUNDLE, only the transport section itself can be accepted; every other section is
    // rejected.
    bool in_bundle = offer.bundle.empty()
                         ? &m == transport
                         : std::find(offer.bundle.begin(), offer.bundle.end(), m.mid) != offer.bundle.end();
    bool rejected = !in_bundle || (m.port == 0 && !m.bundle_only);
    // Once remote_sctp_port is set, any later SCTP section falls through to the rejected branch.
    if (!rejected && m.kind == "application" && m.proto.find("SCTP") != std::string::npos && !n.remote_sctp_port) {
      uint16_t port = 5000;
      if (m.sctp_port) port = *m.sctp_port;
      // The older form names the port as the m-line format.
      a.legacy_sctp = m.proto == "DTLS/SCTP";
      if (a.legacy_sctp && !m.formats.empty()) {
        unsigned v = 0;
        // from_chars reads a leading number; a format that does not start with a number in
        // 1..65535 leaves the port from a=sctp-port, or 5000.
        auto [ptr, ec] = std::from_chars(m.formats[0].data(), m.formats[0].data() + m.formats[0].size(), v);
        if (ec == std::errc() && v > 0 && v < 65536) port = uint16_t(v);
      }
      n.remote_sctp_port = port;
      if (m.max_message_size) n.remote_max_message_size = *m.max_message_size;
      // Our side answers with port 5000 and a 262144-byte message limit, whatever the offer names.
      a.sctp_port = 5000;
      a.max_message_size = 262144;
    } else if (!rejected && (m.kind == "video" || m.kind == "audio") && m.proto.find("RTP") != std::string::npos) {
      // Our codecs of this kind, each with the offer's best matching format.
      for (const Codec& ours : table.codecs()) {
        // Codecs are walked in the table's order, so the answer lists them in our order, each
        // under the offer's payload type.
        if (!ours.mime_type.starts_with(m.kind + "/")) continue;
        const sdp::RtpMap* best = nullptr;
        int best_score = 0;
        for (const auto& theirs : m.codecs) {
          int s = match_score(ours, theirs);
          // A strictly greater score is needed, so among equal scores the first offered format
          // wins.
          if (s > best_score) best = &theirs, best_score = s;
        }
        if (!best) continue;
        // The answer takes the offer's payload type and name but our clock rate, channels and
        // fmtp; feedback is filled below.
        sdp::RtpMap c{best->payload_type, best->name, ours.clock_rate, ours.channels, ours.fmtp, {}};
        // Keeps feedback both sides list, in our order and without duplicates.
        for (const auto& fb : ours.feedback) {
          if (std::find(best->feedback.begin(), best->feedback.end(), fb) != best->feedback.end() &&
              std::find(c.feedback.begin(), c.feedback.end(), fb) == c.feedback.end()) {
            c.feedback.push_back(fb);
          }
        }
        a.codecs.push_back(std::move(c));
      }
      // Nothing we can send here: the section stays, inactive, naming the
      // offer's first format (some peers cannot take a refused section).
      bool unusable = a.codecs.empty();
      if (unusable && !m.codecs.empty()) {
        const auto& first = m.codecs.front();
        a.codecs.push_back(
            sdp::RtpMap{first.payload_type, first.name, first.clock_rate, first.channels, first.fmtp, {}});
      }
      // Only a section that offered no formats at all ends up with no codecs and is rejected.
      if (a.codecs.empty()) rejected = true;
      // rtcp-mux is required of every accepted RTP section, including an unusable one answered as
      // inactive.
      if (!rejected && !m.rtcp_mux) return fail("SDP: the offer's media section \"" + a.mid + "\" lacks rtcp-mux");
      for (const auto& e : m.extmaps) {
        const auto& ours = table.header_extensions();
        // Matching header extensions are copied with the offer's ids.
        if (std::find(ours.begin(), ours.end(), e.uri) != ours.end()) a.extmaps.push_back(e);
      }
      a.rtcp_rsize = m.rtcp_rsize;
      // The answer section is sendonly when the peer receives; otherwise, or when no track is
      // bound, it stays inactive.
      bool peer_receives = m.direction == "recvonly" || m.direction == "sendrecv";
      a.direction = "inactive";
      // An unusable section binds no track, leaving the track free for a later section of its
      // kind.
      for (size_t t = 0; !rejected && !unusable && t < tracks.size(); ++t) {
        if (used[t] || tracks[t].kind != m.kind) continue;
        used[t] = true;
        a.stream_id = tracks[t].stream_id;
        a.track_id = tracks[t].id;
        a.cname = cname;
        a.ssrc = tracks[t].ssrc;
        n.track_active[t] = peer_receives;
        a.direction = peer_receives ? "sendonly" : "inactive";
        for (const auto& c : a.codecs) {
          // The mime type is rebuilt as kind plus name, e.g. "video" and "VP8" give "video/VP8".
          n.track_codecs[t].push_back(
              Codec{m.kind + "/" + c.name, c.payload_type, c.clock_rate, c.channels, c.fmtp, c.feedback});
        }
        break;
      }
    } else {
      rejected = true;
    }
    if (rejected) {
      // A rejected section is rebuilt from the offer's kind, proto and formats, keeping only the
      // mid, marked inactive. Any SCTP port set above is cleared.
      a = sdp::AnswerMedia{m.kind, m.proto, a.mid, true, m.formats, "inactive"};
      a.sctp_port.reset();
    }
    n.answer.media.push_back(std::move(a));
  }
  return n;
}

}  // namespace rtc::detail
