/*
 * Renders an Answer as SDP text with CRLF line ends: session lines, a BUNDLE group of every
 * accepted mid, the msid-semantic line, then one section per AnswerMedia in order. Rejected
 * sections get port 0, their offered formats, a mid and a=inactive. Data sections stop after the
 * SCTP lines, while media sections go on with extmaps, direction, codecs and, with an ssrc, msid
 * and ssrc lines. Every accepted section repeats the ICE credentials, fingerprint and setup;
 * candidates go only into the first.
 */
#include <sstream>

#include "sdp.hpp"

namespace rtc::sdp {

std::string write(const Answer& a) {
  std::ostringstream o;
  // Streams each part in turn, then ends the line. A uint8_t would print as a character, hence the
  // int() around payload types below.
  auto line = [&o](auto&&... parts) {
    (o << ... << parts);
    o << "\r\n";
  };
  line("v=0");
  line("o=- ", a.session_id, " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  std::string bundle;
  for (const auto& m : a.media) {
    // Each mid carries its leading space, giving " 0 1"; with every section rejected no group line
    // is written.
    if (!m.rejected) bundle += " " + m.mid;
  }
  if (!bundle.empty()) line("a=group:BUNDLE", bundle);
  std::string streams;
  for (const auto& m : a.media) {
    // A stream id is listed once however many sections share it; the line is written even when no
    // section has an ssrc.
    if (m.ssrc && streams.find(" " + m.stream_id) == std::string::npos) streams += " " + m.stream_id;
  }
  line("a=msid-semantic: WMS", streams);
  bool first_bundled = true;
  for (const auto& m : a.media) {
    std::string formats;
    // Data sections list "webrtc-datachannel", or the SCTP port itself in the legacy form.
    if (m.sctp_port) {
      formats = m.legacy_sctp ? " " + std::to_string(*m.sctp_port) : " webrtc-datachannel";
    } else if (m.rejected) {
      for (const auto& f : m.rejected_formats) formats += " " + f;
    } else {
      for (const auto& c : m.codecs) formats += " " + std::to_string(c.payload_type);
    }
    line("m=", m.kind, " ", m.rejected ? 0 : 9, " ", m.proto, formats);
    line("c=IN IP4 0.0.0.0");
    if (m.rejected) {
      line("a=mid:", m.mid);
      line("a=inactive");
      continue;
    }
    if (!m.sctp_port) line("a=rtcp:9 IN IP4 0.0.0.0");
    // RFC 8843 section 7.1.3: candidates go with the section that carries the
    // BUNDLE tag; the other bundled sections share its transport.
    if (first_bundled) {
      for (const auto& c : a.candidates) line("a=", c);
      if (a.gathering_complete) line("a=end-of-candidates");
    }
    // Cleared only by an accepted section, since rejected ones continue above.
    first_bundled = false;
    line("a=ice-ufrag:", a.ice_ufrag);
    line("a=ice-pwd:", a.ice_pwd);
    line("a=fingerprint:sha-256 ", a.fingerprint);
    line("a=setup:", a.setup);
    line("a=mid:", m.mid);
    if (m.sctp_port) {
      if (m.legacy_sctp) {
        line("a=sctpmap:", *m.sctp_port, " webrtc-datachannel 1024");
      } else {
        line("a=sctp-port:", *m.sctp_port);
      }
      line("a=max-message-size:", m.max_message_size);
      continue;
    }
    for (const auto& e : m.extmaps) line("a=extmap:", e.id, " ", e.uri);
    line("a=", m.direction);
    if (m.ssrc) line("a=msid:", m.stream_id, " ", m.track_id);
    line("a=rtcp-mux");
    if (m.rtcp_rsize) line("a=rtcp-rsize");
    for (const auto& c : m.codecs) {
      if (c.channels) {
        line("a=rtpmap:", int(c.payload_type), " ", c.name, "/", c.clock_rate, "/", c.channels);
      } else {
        line("a=rtpmap:", int(c.payload_type), " ", c.name, "/", c.clock_rate);
      }
      for (const auto& fb : c.feedback) {
        line("a=rtcp-fb:", int(c.payload_type), " ", fb.type, fb.parameter.empty() ? "" : " ", fb.parameter);
      }
      if (!c.fmtp.empty()) line("a=fmtp:", int(c.payload_type), " ", c.fmtp);
    }
    if (m.ssrc) {
      line("a=ssrc:", *m.ssrc, " cname:", m.cname);
      line("a=ssrc:", *m.ssrc, " msid:", m.stream_id, " ", m.track_id);
    }
  }
  return o.str();
}

}  // namespace rtc::sdp
