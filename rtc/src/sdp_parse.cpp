/*
 * Turns SDP text into a Session one line at a time. parse() splits the text into lines, checks
 * that each has the type=value form and that the first is v=0, then passes m-lines to
 * Parser::media_line and a-lines to Parser::attribute. Parser keeps the section being filled in
 * `media`, so attributes before any m-line land on the session. An RTP section gets one unnamed
 * codec per payload type on its m-line, which later rtpmap, fmtp and rtcp-fb lines fill in. After
 * the last line, session values fill the gaps in each section, and dynamic payload types that
 * never got an rtpmap are dropped.
 */
#include <charconv>

#include "log.hpp"
#include "sdp.hpp"

namespace rtc::sdp {
namespace {

// What one offer may hold. Payload types are 0..127 and may appear once in a
// media line, so a section has at most 128 codecs; a codec's feedback list
// is short in every real offer (browsers write five or six), and a repeated
// entry adds nothing. Together these keep the parsed form within a small
// multiple of the text, whatever wildcard lines the text repeats.
constexpr size_t kMaxMediaSections = 64;
constexpr size_t kMaxFormats = 128;
constexpr size_t kMaxFeedbackPerCodec = 16;
// Both the feedback type and its parameter are held to this length, checked in add_feedback.
constexpr size_t kMaxFeedbackText = 64;

// Splits at every `sep`. With a space, empty pieces are dropped, so runs of spaces act as one ("a
// b " gives {"a","b"}, "" gives none). With any other separator empty pieces are kept ("opus//2"
// gives {"opus","","2"}), which lets the rtpmap check refuse an empty field.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t p = s.find(sep);
    if (p != 0 || sep != ' ') out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  // Removes the empty last piece left when a space-split text ends in a space or is empty.
  std::erase_if(out, [&](std::string_view v) { return sep == ' ' && v.empty(); });
  return out;
}

// Succeeds only if the whole, non-empty text is digits that fit T: "300" for a uint8_t is out of
// range, and a sign, a space or a trailing letter fails because from_chars must stop at the text's
// end.
template <typename T>
bool number(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size() && !s.empty();
}

// Parse state: the session built so far, the section that attributes now go to (null before the
// first m-line), and the count of lines read, blank ones included, for error messages.
struct Parser {
  Session session;
  Media* media = nullptr;
  size_t line_no = 0;

  // Quotes at most the first 80 characters, so a huge line does not make a huge error.
  Error error(std::string_view what, std::string_view line) const {
    return Error{detail::cat("SDP line ", line_no, ": ", what, " (\"", line.substr(0, 80), "\")")};
  }

  // Linear search of the current section's codecs; it is reached only after a media line has set
  // `media`.
  RtpMap* codec(uint8_t pt) {
    for (auto& c : media->codecs) {
      if (c.payload_type == pt) return &c;
    }
    return nullptr;
  }

  // The port field may be "port/count"; only the part before the slash is read, as a number up to
  // 65535. The line needs a kind, a port, a proto and at least one format.
  Result<> media_line(std::string_view value, std::string_view line) {
    auto f = split(value, ' ');
    Media m;
    uint32_t port = 0;
    auto port_text = f.size() > 1 ? f[1].substr(0, f[1].find('/')) : std::string_view{};
    if (f.size() < 4 || !number(port_text, port) || port > 65535) return std::unexpected(error("bad media line", line));
    m.kind = f[0];
    m.port = uint16_t(port);
    m.proto = f[2];
    if (session.media.size() >= kMaxMediaSections) return std::unexpected(error("too many media sections", line));
    if (f.size() - 3 > kMaxFormats) return std::unexpected(error("too many formats", line));
    for (size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
    // Any proto naming RTP (such as "UDP/TLS/RTP/SAVPF") makes each format a payload type 0..127
    // listed at most once, and seeds an unnamed codec for it in m-line order. Other protos keep
    // their formats only as text.
    if (m.proto.find("RTP") != std::string::npos) {
      bool seen[128] = {};
      for (auto& fmt : m.formats) {
        uint8_t pt = 0;
        if (!number(std::string_view(fmt), pt) || pt > 127) return std::unexpected(error("bad payload type", line));
        if (seen[pt]) return std::unexpected(error("payload type listed twice", line));
        seen[pt] = true;
        m.codecs.push_back(RtpMap{pt, {}, 0, 0, {}, {}});
      }
    }
    // `media` is set after the push because push_back may move earlier sections, which would leave
    // an older pointer dangling.
    session.media.push_back(std::move(m));
    media = &session.media.back();
    return {};
  }

  // Attribute at session level (media == nullptr) or in the current section.
  Result<> attribute(std::string_view value, std::string_view line) {
    // Without a colon the whole value is the name and the argument is empty, as for "a=rtcp-mux".
    size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view arg = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    // These references pick the current section or, before any m-line, the session, so the same
    // branches serve both levels.
    std::string& ufrag = media ? media->ice_ufrag : session.ice_ufrag;
    std::string& pwd = media ? media->ice_pwd : session.ice_pwd;
    std::string& setup = media ? media->setup : session.setup;
    if (name == "ice-ufrag") {
      ufrag = arg;
    } else if (name == "ice-pwd") {
      pwd = arg;
    } else if (name == "setup") {
      setup = arg;
    } else if (name == "fingerprint") {
      auto f = split(arg, ' ');
      if (f.size() != 2) return std::unexpected(error("bad fingerprint", line));
      (media ? media->fingerprint_algorithm : session.fingerprint_algorithm) = f[0];
      (media ? media->fingerprint : session.fingerprint) = f[1];
    } else if (name == "group") {
      auto f = split(arg, ' ');
      // Only the first BUNDLE group is kept, and a group line inside a media section still writes
      // to the session.
      if (!f.empty() && f[0] == "BUNDLE" && session.bundle.empty()) {
        for (size_t i = 1; i < f.size(); ++i) session.bundle.emplace_back(f[i]);
      }
    } else if (!media) {
      return {};
    } else if (name == "mid") {
      media->mid = arg;
    } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
      // A later direction replaces an earlier one; with none the section keeps the default
      // "sendrecv".
      media->direction = name;
    } else if (name == "rtcp-mux") {
      media->rtcp_mux = true;
    } else if (name == "rtcp-rsize") {
      media->rtcp_rsize = true;
    } else if (name == "bundle-only") {
      media->bundle_only = true;
    } else if (name == "end-of-candidates") {
      media->end_of_candidates = true;
    } else if (name == "candidate") {
      // Stores the whole value, name included.
      media->candidates.emplace_back(value);
    } else if (name == "sctp-port") {
      uint16_t port = 0;
      if (!number(arg, port)) return std::unexpected(error("bad sctp-port", line));
      media->sctp_port = port;
    } else if (name == "max-message-size") {
      uint64_t size = 0;
      if (!number(arg, size)) return std::unexpected(error("bad max-message-size", line));
      media->max_message_size = size;
    } else if (name == "extmap") {
      auto f = split(arg, ' ');
      int id = 0;
      // The id is read before any "/direction" suffix and must be 1..255; words after the URI are
      // ignored.
      if (f.size() < 2 || !number(f[0].substr(0, f[0].find('/')), id) || id < 1 || id > 255) {
        return std::unexpected(error("bad extmap", line));
      }
      media->extmaps.push_back({id, std::string(f[1])});
    } else if (name == "rtpmap" || name == "fmtp" || name == "rtcp-fb") {
      return codec_attribute(name, arg, line);
    }
    return {};
  }

  // Each form here is "<payload type or *> <rest>"; a value with no space is refused.
  Result<> codec_attribute(std::string_view name, std::string_view arg, std::string_view line) {
    size_t space = arg.find(' ');
    if (space == std::string_view::npos) return std::unexpected(error("attribute without a value", line));
    std::string_view pt_text = arg.substr(0, space), rest = arg.substr(space + 1);
    // The wildcard gives the entry to every codec the m-line listed, through add_feedback, so
    // repeats and limits still hold per codec.
    if (name == "rtcp-fb" && pt_text == "*") {
      auto f = split(rest, ' ');
      if (f.empty()) return std::unexpected(error("bad rtcp-fb", line));
      for (auto& c : media->codecs) {
        if (auto r = add_feedback(c, f, line); !r) return r;
      }
      return {};
    }
    uint8_t pt = 0;
    if (!number(pt_text, pt) || pt > 127) return std::unexpected(error("bad payload type", line));
    RtpMap* c = codec(pt);
    if (!c) return {};  // an attribute for a format the m-line does not list
    if (name == "rtpmap") {
      // "opus/48000/2" gives name "opus", clock 48000 and channels 2, while "H264/90000" leaves
      // channels 0. An empty name or a field that is not a number refuses the line, and a second
      // rtpmap for the same type overwrites the first.
      auto f = split(rest, '/');
      uint32_t clock = 0;
      uint16_t channels = 0;
      if (f.size() < 2 || f[0].empty() || !number(f[1], clock) || (f.size() > 2 && !number(f[2], channels))) {
        return std::unexpected(error("bad rtpmap", line));
      }
      c->name = f[0];
      c->clock_rate = clock;
      c->channels = channels;
    } else if (name == "fmtp") {
      // Kept verbatim; a later fmtp for the same type replaces it.
      c->fmtp = rest;
    } else {
      auto f = split(rest, ' ');
      if (f.empty()) return std::unexpected(error("bad rtcp-fb", line));
      return add_feedback(*c, f, line);
    }
    return {};
  }

  // One "rtcp-fb" entry (type and optional parameter) for one codec: a repeat
  // is dropped, an overlong text or one entry too many refuses the offer.
  Result<> add_feedback(RtpMap& c, const std::vector<std::string_view>& f, std::string_view line) {
    // Callers ensure f has at least one entry; words after the parameter are ignored.
    std::string_view type = f[0], parameter = f.size() > 1 ? f[1] : std::string_view{};
    if (type.size() > kMaxFeedbackText || parameter.size() > kMaxFeedbackText) {
      return std::unexpected(error("rtcp-fb value too long", line));
    }
    // The repeat check runs before the count check, so a duplicate never fails, even on a full
    // list.
    for (const auto& e : c.feedback) {
      if (e.type == type && e.parameter == parameter) return {};
    }
    if (c.feedback.size() >= kMaxFeedbackPerCodec) return std::unexpected(error("too many rtcp-fb entries", line));
    c.feedback.push_back({std::string(type), std::string(parameter)});
    return {};
  }
};

}  // namespace

// ASCII only: bytes outside A..Z are compared as they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<Session> parse(std::string_view text) {
  if (text.size() > 256 * 1024) return fail("SDP: text longer than 256 KiB");
  Parser parser;
  bool first = true;
  while (!text.empty()) {
    // Lines end at LF and a CR before it is dropped, so CRLF and bare LF both work. Blank lines
    // are skipped but still counted.
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++parser.line_no;
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return std::unexpected(parser.error("not a type=value line", line));
    }
    std::string_view value = line.substr(2);
    if (first) {
      if (line != "v=0") return std::unexpected(parser.error("the first line must be v=0", line));
      first = false;
      continue;
    }
    // A default Result<> is success, so o=, s=, t=, c= and other line types pass without being
    // read.
    Result<> r;
    if (line[0] == 'm') {
      r = parser.media_line(value, line);
    } else if (line[0] == 'a') {
      r = parser.attribute(value, line);
    }
    if (!r) return std::unexpected(r.error());
  }
  // Text with only blank lines never reaches v=0 and fails here.
  if (first) return fail("SDP: empty description");
  Session& s = parser.session;
  // Session values fill only empty fields, and the fingerprint and its algorithm are copied
  // together, so a section never mixes the two levels.
  for (Media& m : s.media) {
    if (m.ice_ufrag.empty()) m.ice_ufrag = s.ice_ufrag;
    if (m.ice_pwd.empty()) m.ice_pwd = s.ice_pwd;
    if (m.setup.empty()) m.setup = s.setup;
    if (m.fingerprint.empty()) {
      m.fingerprint = s.fingerprint;
      m.fingerprint_algorithm = s.fingerprint_algorithm;
    }
    // Formats without an rtpmap keep the static assignments of RFC 3551.
    std::erase_if(m.codecs, [](const RtpMap& c) { return c.name.empty() && c.payload_type >= 96; });
  }
  return std::move(parser.session);
}

}  // namespace rtc::sdp
