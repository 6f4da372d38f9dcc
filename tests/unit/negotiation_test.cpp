// The pure pieces of a session's WebRTC set-up: codec and sound choice from
// the offer text, the codec table, the SSRCs and the bit-rate clamp.
#include "session/negotiation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "session/control_loop.hpp"
#include "session/rtp.hpp"

namespace velorin::session {
namespace {

using capture::VideoCodec;

// Pieces of offers as browsers and aiortc write them.
constexpr const char* kH264 =
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n";
constexpr const char* kOpus = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n";

// choose_codec picks H264 when the text holds H264/90000 in any letter case anywhere, even outside
// an rtpmap line. Otherwise, empty text included, it gives VP8. A 9000 clock, a space before the
// slash or the spelling H.264 all miss the match.
TEST(ChooseCodec, H264AnywhereInAnyCaseElseVp8) {
  struct Case {
    const char* name;
    std::string offer;
    VideoCodec want;
  };
  for (const auto& c : std::vector<Case>{
           {"browser offer", kH264, VideoCodec::H264},
           {"lower case", "a=rtpmap:125 h264/90000\r\n", VideoCodec::H264},
           {"outside any rtpmap", "s=H264/90000\r\n", VideoCodec::H264},
           {"VP8 only", "a=rtpmap:96 VP8/90000\r\n", VideoCodec::Vp8},
           {"VP9 and AV1", "a=rtpmap:98 VP9/90000\r\na=rtpmap:45 AV1/90000\r\n", VideoCodec::Vp8},
           {"other clock", "a=rtpmap:102 H264/9000\r\n", VideoCodec::Vp8},
           {"spaced", "a=rtpmap:102 H264 /90000\r\n", VideoCodec::Vp8},
           {"H.264 spelled out", "a=rtpmap:102 H.264/90000\r\n", VideoCodec::Vp8},
           // Only ASCII letters change case: a non-ASCII byte stays what it is.
           {"non-ASCII h",
            "a=rtpmap:102 \xC4\xA5"
            "264/90000\r\n",
            VideoCodec::Vp8},
           {"empty", "", VideoCodec::Vp8},
       }) {
    EXPECT_EQ(choose_codec(c.offer), c.want) << c.name;
  }
}

// choose_audio is true only when capture is native, a lowercase m=audio line appears exactly as
// written, and Opus at 48000 is named in any case. The browser offer with native false gives
// false, and the Opus name and the audio line may sit in different sections.
TEST(ChooseAudio, NativeAnAudioLineAsWrittenAndOpusInAnyCase) {
  struct Case {
    const char* name;
    std::string offer;
    bool native;
    bool want;
  };
  // Video section then audio section, in the order a browser writes them.
  const std::string both = std::string(kH264) + kOpus;
  for (const auto& c : std::vector<Case>{
           {"browser offer", both, true, true},
           {"ffmpeg capture makes no sound", both, false, false},
           {"OPUS in upper case", "m=audio 9 RTP 111\r\na=rtpmap:111 OPUS/48000/2\r\n", true, true},
           {"M=AUDIO in upper case is no audio line", "M=AUDIO 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\n", true,
            false},
           {"m=Audio", "m=Audio 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\n", true, false},
           {"audio without Opus", "m=audio 9 RTP 0 8\r\na=rtpmap:0 PCMU/8000\r\n", true, false},
           {"Opus at another rate", "m=audio 9 RTP 111\r\na=rtpmap:111 opus/16000\r\n", true, false},
           {"Opus without an audio line", std::string(kH264) + "a=rtpmap:111 opus/48000/2\r\n", true, false},
           // The two need not stand in the same section.
           {"Opus named in the video section",
            "m=audio 9 RTP 0\r\na=rtpmap:0 PCMU/8000\r\nm=video 9 RTP 111\r\na=rtpmap:111 Opus/48000/2\r\n", true,
            true},
       }) {
    EXPECT_EQ(choose_audio(c.offer, c.native), c.want) << c.name;
  }
}

// codec_table gives one video row for the chosen codec, then an Opus row only when sound is asked
// for. The payload types 102, 96 and 111 match the numbers in kH264 and kOpus, and rows are
// compared field by field, feedback included.
TEST(CodecTable, OneVideoRowAndOpusOnlyWithSound) {
  const std::string h264_fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  const std::vector<rtc::RtcpFeedback> video_feedback = {
      {"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"transport-cc", ""}};
  const std::vector<rtc::RtcpFeedback> audio_feedback = {{"transport-cc", ""}};
  struct Row {
    std::string mime;
    std::uint8_t pt;
    std::uint32_t clock;
    std::uint16_t channels;
    std::string fmtp;
    std::vector<rtc::RtcpFeedback> feedback;
  };
  const Row h264{"video/H264", 102, 90000, 0, h264_fmtp, video_feedback};
  const Row vp8{"video/VP8", 96, 90000, 0, "", video_feedback};
  const Row opus{"audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1", audio_feedback};
  struct Case {
    VideoCodec codec;
    bool audio;
    std::vector<Row> rows;
  };
  for (const auto& c : std::vector<Case>{
           {VideoCodec::H264, false, {h264}},
           {VideoCodec::H264, true, {h264, opus}},
           {VideoCodec::Vp8, false, {vp8}},
           {VideoCodec::Vp8, true, {vp8, opus}},
       }) {
    SCOPED_TRACE(std::string(capture::to_string(c.codec)) + (c.audio ? " with sound" : " without sound"));
    auto table = codec_table(c.codec, c.audio);
    // On failure the table's error message is printed and the whole test stops, not just this
    // case.
    ASSERT_TRUE(table) << table.error().message;
    const auto& codecs = table->codecs();
    ASSERT_EQ(codecs.size(), c.rows.size());
    for (std::size_t i = 0; i < codecs.size(); ++i) {
      EXPECT_EQ(codecs[i].mime_type, c.rows[i].mime);
      EXPECT_EQ(codecs[i].payload_type, c.rows[i].pt);
      EXPECT_EQ(codecs[i].clock_rate, c.rows[i].clock);
      EXPECT_EQ(codecs[i].channels, c.rows[i].channels);
      EXPECT_EQ(codecs[i].fmtp, c.rows[i].fmtp);
      EXPECT_EQ(codecs[i].feedback, c.rows[i].feedback) << codecs[i].mime_type;
    }
    // The default features: mid and stream ids, transport-wide sequence numbers.
    const auto& ext = table->header_extensions();
    // Each URI is looked up on its own, so extra extensions or another order still pass.
    for (const char* uri : {"urn:ietf:params:rtp-hdrext:sdes:mid", "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                            "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
                            "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}) {
      EXPECT_NE(std::find(ext.begin(), ext.end(), uri), ext.end()) << uri;
    }
  }
}

// video_ssrc_at XORs the low 32 bits of nanoseconds since the epoch with the seed 0x5EED1234.
// Example: one second is 1,000,000,000 ns = 0x3B9ACA00, and 0x3B9ACA00 ^ 0x5EED1234 = 0x6577D834.
TEST(Ssrc, LowBitsOfTheWallClockInNanosecondsXorTheSeed) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  struct Case {
    const char* name;
    system_clock::time_point at;
    std::uint32_t video;
  };
  // (1<<32)+0x5EED1234 ns leaves 0x5EED1234 in the low bits, which cancels the seed to 0; any time
  // before the epoch counts as zero and yields the seed itself.
  for (const auto& c : std::vector<Case>{
           {"the epoch", system_clock::time_point{}, 0x5EED1234u},
           {"one nanosecond after", system_clock::time_point{nanoseconds(1)}, 0x5EED1235u},
           {"one second after", system_clock::time_point{std::chrono::seconds(1)}, 0x6577D834u},
           {"only the low 32 bits count", system_clock::time_point{nanoseconds((1ll << 32) + 0x5EED1234)}, 0u},
           {"late 2023", system_clock::time_point{nanoseconds(1'700'000'000'123'456'789ll)}, 0x6368DF21u},
           {"before the epoch", system_clock::time_point{nanoseconds(-1)}, 0x5EED1234u},
           {"long before the epoch", system_clock::time_point{std::chrono::hours(-24 * 365)}, 0x5EED1234u},
       }) {
    const auto video = video_ssrc_at(c.at);
    EXPECT_EQ(video, c.video) << c.name;
    // The audio SSRC is the video one XORed with a fixed nonzero constant, so the inequality that
    // follows holds for every video SSRC.
    EXPECT_EQ(audio_ssrc_for(video), video ^ 0x0A0D10A0u) << c.name;
    EXPECT_NE(audio_ssrc_for(video), video) << c.name;
  }
  // Two sessions one after the other: the clock has moved.
  const auto first = video_ssrc_from_clock();
  // Ten microseconds is 10,000 ns, far below the 2^32 ns wrap of the low bits, so a moving clock
  // gives a different value.
  std::this_thread::sleep_for(std::chrono::microseconds(10));
  EXPECT_NE(video_ssrc_from_clock(), first);
}

// first_sequence takes the upper 16 bits of an SSRC. Example: 0xFFFFFFFF gives 65535, and its
// audio SSRC 0xF5F2EF5F gives 0xF5F2 = 62962.
TEST(Ssrc, SequenceNumbersStartAtTheUpperHalf) {
  struct Case {
    std::uint32_t video_ssrc;
    std::uint16_t video_first, audio_first;
  };
  for (const auto& c : std::vector<Case>{
           {305419896, 4660, 6201},  // 0x12345678; audio 0x183946D8
           {0x5EED1234, 24301, 21728},
           {0, 0, 2573},
           {0xFFFFFFFF, 65535, 62962},
       }) {
    EXPECT_EQ(first_sequence(c.video_ssrc), c.video_first) << c.video_ssrc;
    EXPECT_EQ(first_sequence(audio_ssrc_for(c.video_ssrc)), c.audio_first) << c.video_ssrc;
  }
}

// clamp_bitrate raises anything under 500,000 to 500,000 and lowers anything over the maximum to
// it, passing values between unchanged. The largest uint32, 4,294,967,295, does not wrap. When the
// maximum equals the floor, every request gives 500,000.
TEST(BitrateMessage, ClampedToHalfAMegabitAndTheConfiguredMaximum) {
  struct Case {
    std::uint32_t requested, max, want;
  };
  for (const auto& c : std::vector<Case>{
           {100, 8'000'000, 500'000},
           {0, 8'000'000, 500'000},
           {499'999, 8'000'000, 500'000},
           {500'000, 8'000'000, 500'000},
           {2'500'000, 8'000'000, 2'500'000},
           {8'000'000, 8'000'000, 8'000'000},
           {8'000'001, 8'000'000, 8'000'000},
           {4'294'967'295u, 8'000'000, 8'000'000},
           {4'294'967'295u, 50'000'000, 50'000'000},
           {1'000'000, 500'000, 500'000},  // the smallest maximum parse_bitrate gives
       }) {
    EXPECT_EQ(clamp_bitrate(c.requested, c.max), c.want) << c.requested << " within " << c.max;
  }
}

}  // namespace
}  // namespace velorin::session
