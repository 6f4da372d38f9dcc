#pragma once
// SDP (RFC 8866) as WebRTC uses it (RFC 8829): the reader for remote offers
// and the writer for our answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/codec.hpp"
#include "rtc/error.hpp"

namespace rtc::sdp {

struct RtpMap {
  uint8_t payload_type = 0;
  std::string name;  // as written ("H264", "opus")
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string fmtp;
  std::vector<RtcpFeedback> feedback;
};

struct Extmap {
  int id = 0;
  std::string uri;
};

struct Media {
  std::string kind;  // "video", "audio", "application", ...
  uint16_t port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::string mid;
  std::string direction = "sendrecv";
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint_algorithm, fingerprint;  // fingerprint as written (hex pairs)
  std::string setup;
  bool rtcp_mux = false, rtcp_rsize = false, bundle_only = false, end_of_candidates = false;
  std::vector<RtpMap> codecs;  // in the order of the m-line formats
  std::vector<Extmap> extmaps;
  std::vector<std::string> candidates;  // "candidate:..." attribute values
  std::optional<uint16_t> sctp_port;
  std::optional<uint64_t> max_message_size;
};

struct Session {
  std::string ice_ufrag, ice_pwd, fingerprint_algorithm, fingerprint, setup;
  std::vector<std::string> bundle;  // mids of the first BUNDLE group
  std::vector<Media> media;
};

// Reads an SDP text. Errors name the line that is at fault. Session-level
// ICE, fingerprint and setup attributes are copied into media sections that
// lack their own.
Result<Session> parse(std::string_view text);

// What an answer says, section by section (the writer adds nothing itself).
struct AnswerMedia {
  std::string kind, proto, mid;
  bool rejected = false;
  std::vector<std::string> rejected_formats;  // m-line formats of a rejected section
  std::string direction;
  std::vector<RtpMap> codecs;
  std::vector<Extmap> extmaps;
  bool rtcp_rsize = false;
  // Local track: msid and ssrc lines.
  std::string stream_id, track_id, cname;
  std::optional<uint32_t> ssrc;
  std::optional<uint16_t> sctp_port;
  bool legacy_sctp = false;  // "DTLS/SCTP <port>" with a=sctpmap (older peers)
  uint64_t max_message_size = 0;
};

struct Answer {
  uint64_t session_id = 0;
  std::string ice_ufrag, ice_pwd, fingerprint, setup;  // fingerprint: "AB:CD:..." SHA-256
  std::vector<std::string> candidates;                 // "candidate:..." values
  bool gathering_complete = false;
  std::vector<AnswerMedia> media;
};

std::string write(const Answer& answer);

// "H264" == "h264"; used for codec names.
bool iequals(std::string_view a, std::string_view b);

}  // namespace rtc::sdp
