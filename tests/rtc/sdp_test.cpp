// SDP reading and answer writing against offers captured from Debian's
// chromium (fixtures/), and the offer/answer rules built on them.
#include "sdp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "negotiation.hpp"

namespace {

// The file is read in binary so that CRLF line ends reach the parser unchanged. An unreadable file
// yields an empty string, which parse rejects, as the malformed-text test shows.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(RTC_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the local codec table: H.264 at 102 or VP8 at 96, optionally Opus at 111, with NACK, PLI
// and FIR feedback on the video codec. These numbers are only ours; the answers below carry the
// offer's numbers, such as 108 or 125 for H.264.
rtc::CodecTable product_codecs(bool h264, bool opus) {
  rtc::CodecTable t;
  std::vector<rtc::RtcpFeedback> fb{{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}};
  if (h264) {
    EXPECT_TRUE(t.register_codec(
        {"video/H264", 102, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", fb}));
  } else {
    EXPECT_TRUE(t.register_codec({"video/VP8", 96, 90000, 0, "", fb}));
  }
  if (opus) {
    EXPECT_TRUE(t.register_codec({"audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1", {}}));
  }
  EXPECT_TRUE(t.register_default_features());
  return t;
}

// The video SSRC 0x5eed1234 is 1592594996 in decimal, the number the written a=ssrc lines expect.
// The audio SSRC is that value XORed with a constant, so the two differ. The written msid line
// puts the third field before the second.
std::vector<rtc::TrackInit> tracks(bool audio) {
  std::vector<rtc::TrackInit> t{{"video", "screen", "velorin", 0x5eed1234}};
  if (audio) t.push_back({"audio", "sound", "velorin", 0x5eed1234 ^ 0x0a0d10a0});
  return t;
}

class ChromiumOffer : public testing::TestWithParam<const char*> {};

TEST_P(ChromiumOffer, ReadsBundleSectionsCodecsAndTransport) {
  auto s = rtc::sdp::parse(fixture(GetParam()));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->media.size(), 3u);
  EXPECT_EQ(s->bundle, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(s->media[0].kind, "video");
  EXPECT_EQ(s->media[0].direction, "recvonly");
  EXPECT_TRUE(s->media[0].rtcp_mux);
  EXPECT_EQ(s->media[1].kind, "audio");
  EXPECT_EQ(s->media[2].kind, "application");
  EXPECT_EQ(s->media[2].sctp_port, 5000);
  EXPECT_EQ(s->media[2].max_message_size, 262144u);
  EXPECT_EQ(s->media[0].setup, "actpass");
  EXPECT_EQ(s->media[0].fingerprint_algorithm, "sha-256");
  // A SHA-256 fingerprint is 32 bytes written as hex pairs joined by colons: 32 × 2 + 31 = 95
  // characters.
  EXPECT_EQ(s->media[0].fingerprint.size(), 95u);
  EXPECT_EQ(s->media[0].candidates.size(), 1u);
  const rtc::sdp::RtpMap* h264 = nullptr;
  for (const auto& c : s->media[0].codecs) {
    // The section's codecs are searched for payload number 108 instead of taking one by position.
    if (c.payload_type == 108) h264 = &c;
  }
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->name, "H264");
  EXPECT_EQ(h264->clock_rate, 90000u);
  EXPECT_EQ(h264->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(h264->feedback.size(), 5u);
  EXPECT_EQ(s->media[1].codecs.front().name, "opus");
  EXPECT_EQ(s->media[1].codecs.front().channels, 2);
}

TEST_P(ChromiumOffer, AnswersWithTheOffersPayloadTypesAndOneTransport) {
  auto s = rtc::sdp::parse(fixture(GetParam()));
  ASSERT_TRUE(s);
  auto n = rtc::detail::negotiate(*s, product_codecs(true, false), tracks(false), "cname1");
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_EQ(n->track_codecs[0].size(), 1u);
  // 108 is Chromium's constrained-baseline, packetization-mode 1 format.
  EXPECT_EQ(n->track_codecs[0][0].payload_type, 108);
  EXPECT_TRUE(n->track_active[0]);
  ASSERT_TRUE(n->remote_sctp_port);
  EXPECT_EQ(*n->remote_sctp_port, 5000);

  // The transport fields are set on the answer before writing, so the expected lines below can
  // name them.
  n->answer.ice_ufrag = "ufrag";
  n->answer.ice_pwd = "passwordpasswordpassword";
  n->answer.fingerprint = "AA:BB";
  n->answer.setup = "active";
  n->answer.candidates = {"candidate:1 1 UDP 2015363327 10.77.0.1 40000 typ host"};
  std::string text = rtc::sdp::write(n->answer);
  for (const char* line : {"a=group:BUNDLE 0 1 2\r\n",
                           "m=video 9 UDP/TLS/RTP/SAVPF 108\r\n",
                           "a=rtpmap:108 H264/90000\r\n",
                           "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
                           "a=rtcp-fb:108 nack\r\n",
                           "a=rtcp-fb:108 nack pli\r\n",
                           "a=rtcp-fb:108 ccm fir\r\n",
                           "a=rtcp-fb:108 transport-cc\r\n",
                           "a=sendonly\r\n",
                           "a=msid:velorin screen\r\n",
                           "a=rtcp-mux\r\n",
                           "a=rtcp-rsize\r\n",
                           "a=ssrc:1592594996 cname:cname1\r\n",
                           "a=ssrc:1592594996 msid:velorin screen\r\n",
                           "a=setup:active\r\n",
                           "a=fingerprint:sha-256 AA:BB\r\n",
                           "a=sctp-port:5000\r\n",
                           "a=max-message-size:262144\r\n",
                           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
                           "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n",
                           "a=candidate:1 1 UDP 2015363327 10.77.0.1 40000 typ host\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // No audio codec registered: the audio section stays in the bundle,
  // inactive, with no host stream.
  size_t audio = text.find("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n");
  ASSERT_NE(audio, std::string::npos);
  size_t app = text.find("m=application");
  // The text from the audio m-line up to the application m-line is the audio section. This relies
  // on audio coming before application in this offer.
  EXPECT_NE(text.substr(audio, app - audio).find("a=inactive"), std::string::npos);
  EXPECT_EQ(text.substr(audio, app - audio).find("a=ssrc"), std::string::npos);
  // Candidates only once, in the section with the BUNDLE tag.
  EXPECT_EQ(text.find("a=candidate"), text.rfind("a=candidate"));
  // find equal to rfind means exactly one candidate line. Lying before the audio section puts it
  // in the first, video, section.
  EXPECT_LT(text.find("a=candidate"), audio);
  // Our own reader takes our answer back.
  auto again = rtc::sdp::parse(text);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->media.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ChromiumOffer,
                         testing::Values("chromium_offer_mdns.sdp", "chromium_offer_plain.sdp"));

TEST(Negotiation, OpusAndVp8AndRenumberedH264) {
  std::string offer = fixture("chromium_offer_mdns.sdp");
  auto s = rtc::sdp::parse(offer);
  ASSERT_TRUE(s);
  auto n = rtc::detail::negotiate(*s, product_codecs(false, true), tracks(true), "c");
  ASSERT_TRUE(n);
  // With VP8 and Opus registered and an audio track added, each track gets a codec of its kind.
  // track_codecs[1] follows the second TrackInit.
  EXPECT_EQ(n->track_codecs[0].front().payload_type, 96);
  EXPECT_EQ(n->track_codecs[0].front().mime_type, "video/VP8");
  EXPECT_EQ(n->track_codecs[1].front().payload_type, 111);
  EXPECT_EQ(n->track_codecs[1].front().channels, 2);
  EXPECT_TRUE(n->track_active[1]);

  // Opus registered but no audio track: the section is accepted, inactive.
  n = rtc::detail::negotiate(*s, product_codecs(false, true), tracks(false), "c");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->answer.media[1].rejected);
  EXPECT_EQ(n->answer.media[1].direction, "inactive");
  EXPECT_FALSE(n->answer.media[1].ssrc);

  // The browser may number H.264 differently: its number wins.
  std::string renumbered = offer;
  // Each attribute prefix includes the colon and a trailing space, so only lines about payload 108
  // are renamed. The inner loop repeats until no such prefix remains, which covers every rtcp-fb
  // line.
  for (std::string from : {"rtpmap:108 ", "fmtp:108 ", "rtcp-fb:108 "}) {
    std::string to = from;
    to.replace(to.find("108"), 3, "125");
    for (size_t p; (p = renumbered.find(from)) != std::string::npos;) renumbered.replace(p, from.size(), to);
  }
  // The attribute prefixes do not reach the m-line's format list, so one more replacement renames
  // 108 there.
  renumbered.replace(renumbered.find(" 108 "), 5, " 125 ");
  s = rtc::sdp::parse(renumbered);
  ASSERT_TRUE(s);
  n = rtc::detail::negotiate(*s, product_codecs(true, false), tracks(false), "c");
  ASSERT_TRUE(n);
  // Negotiation must answer with the browser's 125, not the table's 102.
  EXPECT_EQ(n->track_codecs[0].front().payload_type, 125);
}

TEST(Negotiation, AiortcsOlderDataChannelForm) {
  // This offer uses the older DTLS/SCTP proto, and its two candidates are collected into
  // remote_candidates.
  auto s = rtc::sdp::parse(fixture("aiortc_offer.sdp"));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->media.size(), 3u);
  EXPECT_EQ(s->media[2].proto, "DTLS/SCTP");
  auto n = rtc::detail::negotiate(*s, product_codecs(true, false), tracks(false), "c");
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_TRUE(n->remote_sctp_port);
  EXPECT_EQ(*n->remote_sctp_port, 5000);
  EXPECT_EQ(n->remote_candidates.size(), 2u);
  n->answer.ice_ufrag = "u";
  n->answer.ice_pwd = "p";
  n->answer.fingerprint = "AA";
  n->answer.setup = "passive";
  std::string text = rtc::sdp::write(n->answer);
  // Answered in the form of the offer, with ICE and DTLS attributes in every
  // section (aiortc checks each one).
  EXPECT_NE(text.find("m=application 9 DTLS/SCTP 5000\r\n"), std::string::npos) << text;
  // The older form describes the association with sctpmap, so no sctp-port line may appear.
  EXPECT_NE(text.find("a=sctpmap:5000 webrtc-datachannel 1024\r\n"), std::string::npos);
  EXPECT_EQ(text.find("a=sctp-port"), std::string::npos);
  size_t sections = 0;
  // Searching for "\r\nm=" counts every m-line after the session part; each search restarts one
  // past the last match.
  for (size_t p = text.find("\r\nm="); p != std::string::npos; p = text.find("\r\nm=", p + 1)) ++sections;
  size_t ufrags = 0;
  for (size_t p = text.find("a=ice-ufrag:"); p != std::string::npos; p = text.find("a=ice-ufrag:", p + 1)) ++ufrags;
  EXPECT_EQ(sections, 3u);
  EXPECT_EQ(ufrags, 3u);
}

TEST(Negotiation, SectionsWithoutAMatchingCodecStayInactive) {
  std::string offer = fixture("chromium_offer_mdns.sdp");
  // Keep only VP8 in the video section: an H.264-only table finds nothing.
  auto s = rtc::sdp::parse(offer);
  ASSERT_TRUE(s);
  std::erase_if(s->media[0].codecs, [](const auto& c) { return c.name != "VP8"; });
  auto n = rtc::detail::negotiate(*s, product_codecs(true, false), tracks(false), "c");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->track_codecs[0].empty());
  EXPECT_FALSE(n->track_active[0]);
  EXPECT_EQ(n->answer.media[0].direction, "inactive");
  std::string text = rtc::sdp::write(n->answer);
  // Even an inactive section's m-line lists a format. 96 is not in the H.264-only table, so it
  // comes from the offer's remaining VP8 entries.
  EXPECT_NE(text.find("m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"), std::string::npos);
  EXPECT_EQ(text.find("a=ssrc:"), std::string::npos);

  // A section of a kind we do not know is refused: port 0, out of the bundle.
  s->media[1].kind = "text";
  n = rtc::detail::negotiate(*s, product_codecs(true, false), tracks(false), "c");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->answer.media[1].rejected);
  text = rtc::sdp::write(n->answer);
  EXPECT_NE(text.find("a=group:BUNDLE 0 2\r\n"), std::string::npos);
  EXPECT_NE(text.find("m=text 0 "), std::string::npos);
}

// Our fmtp is constrained baseline (42e0) with packetization mode 1. The level byte may differ:
// 42E034, in upper-case hex, still scores 2. Baseline without the constraint flags (4200) scores
// 1. Mode 0, an absent mode, or the 64 and 4d profiles score 0.
TEST(H264Match, ProfilesAndPacketizationModes) {
  struct Case {
    const char* theirs;
    int score;
  } cases[] = {
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 2},
      {"packetization-mode=1;profile-level-id=42E034", 2},
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 1},
      {"level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", 0},
      {"profile-level-id=42e01f", 0},
      {"packetization-mode=1;profile-level-id=640c1f", 0},
      {"packetization-mode=1;profile-level-id=4d001f", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        rtc::detail::h264_match("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", c.theirs),
        c.score)
        << c.theirs;
  }
}

TEST(SdpReader, MalformedTextIsAnError) {
  // The cases include a missing or wrong version, o= before v=, a port over 65535, a non-numeric
  // format, an rtpmap without a clock rate or with a payload type above 127, a fingerprint without
  // a value, a line with no type letter, and extmap id 0.
  const char* bad[] = {
      "",
      "x",
      "v=1\r\n",
      "o=- 1 2 IN IP4 0.0.0.0\r\nv=0\r\n",
      "v=0\r\nm=video\r\n",
      "v=0\r\nm=video 99999 UDP/TLS/RTP/SAVPF 96\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF x\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/abc\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:300 VP8/90000\r\n",
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:70000\r\n",
      "v=0\r\na=fingerprint:sha-256\r\n",
      "v=0\r\nnot a line\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:0 urn:x\r\n",
  };
  for (const char* text : bad) EXPECT_FALSE(rtc::sdp::parse(text)) << text;
}

TEST(Negotiation, OffersWithoutTransportAreErrors) {
  std::string offer = fixture("chromium_offer_mdns.sdp");
  // Each pass drops every line that begins with the attribute. getline strips the newline but not
  // the carriage return, so adding "\n" restores the CRLF endings.
  for (const char* attr : {"a=ice-ufrag:", "a=fingerprint:"}) {
    std::string cut;
    std::istringstream in(offer);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(attr, 0) != 0) cut += line + "\n";
    }
    auto s = rtc::sdp::parse(cut);
    ASSERT_TRUE(s);
    // The cut offer still parses; negotiate is what must refuse an offer with no ICE username
    // fragment or no fingerprint.
    EXPECT_FALSE(rtc::detail::negotiate(*s, product_codecs(true, false), tracks(false), "c")) << attr;
  }
}

}  // namespace
