// A local track's frame writes: the packets it cuts and numbers, what it
// drops, that a frame leaves in one hand-off, and that its packets answer
// NACKs. Runs the real track and SRTP over a recording send path; no network.
#include <gtest/gtest.h>
#include <openssl/srtp.h>

#include <mutex>
#include <vector>

#include "media_path.hpp"
#include "rtc/rtp.hpp"

namespace rtc::detail {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds an Annex B unit: the four-byte start code, the header byte, then size-1 filler bytes. The
// unit after the start code is therefore exactly size bytes; for example, nal(0x41, 100) is 104
// bytes long.
Bytes nal(uint8_t header, size_t size) {
  Bytes out = {0, 0, 0, 1, header};
  for (size_t i = 1; i < size; ++i) out.push_back(uint8_t(i * 7 + 1));
  return out;
}
// Concatenates the parts in order, so that one frame can carry several start-code units back to
// back.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The far end: every hand-off of the send path, unprotected again.
struct Wire {
  std::mutex m;
  std::vector<std::vector<Bytes>> handoffs;  // one entry per call into the path's sender
  Bytes key;
  std::unique_ptr<SrtpSession> inbound;
  // A fresh receiver: resent packets would fail the old one's replay window.
  void new_receiver() {
    inbound = std::move(*SrtpSession::create(SRTP_AES128_CM_SHA1_80, key, SrtpSession::Direction::Inbound));
  }

  // Records one call into the send path as one entry. Each datagram is copied into a buffer grown
  // by kSrtpMaxTrailer and unprotected in place, then cut to the returned length. A packet that
  // fails authentication is kept as an empty entry, so packet counts still line up.
  void take(std::span<const std::span<const uint8_t>> datagrams) {
    std::lock_guard lock(m);
    auto& h = handoffs.emplace_back();
    for (auto d : datagrams) {
      Bytes b(d.begin(), d.end());
      b.resize(b.size() + kSrtpMaxTrailer);
      auto n = inbound->unprotect_rtp(b.data(), d.size());
      EXPECT_TRUE(n) << "every packet is authentic";
      b.resize(n ? *n : 0);
      h.push_back(std::move(b));
    }
  }
  // Flattens every hand-off in arrival order and loses the boundaries between calls; tests that
  // count hand-offs read handoffs directly.
  std::vector<Bytes> packets() {
    std::lock_guard lock(m);
    std::vector<Bytes> all;
    for (auto& h : handoffs) all.insert(all.end(), h.begin(), h.end());
    return all;
  }
};

class TrackFrames : public ::testing::Test {
 protected:
  // Both send callbacks end in take: the single-datagram one as a one-element span, and the batch
  // one as given. The codec may be null, and set_active receives it together with the active flag.
  std::shared_ptr<TrackImpl> make(const TrackInit& init, const Codec* codec, bool active = true) {
    // 30 bytes is the 16-byte AES-128 master key plus the 14-byte salt of this profile; the same
    // key feeds the outbound session and the wire's receiver.
    const Bytes key(30, 0x5a);
    wire_.key = key;
    wire_.new_receiver();
    path_ = std::make_shared<SendPath>(
        [this](std::span<const uint8_t> d) {
          std::span<const uint8_t> one[] = {d};
          wire_.take(one);
          return true;
        },
        [this](std::span<const std::span<const uint8_t>> d) { wire_.take(d); });
    path_->set_srtp(std::move(*SrtpSession::create(SRTP_AES128_CM_SHA1_80, key, SrtpSession::Direction::Outbound)));
    auto track = std::make_shared<TrackImpl>(init, path_);
    track->set_active(active, codec);
    return track;
  }

  static RtpHeader header(const Bytes& p) {
    auto v = parse_rtp(p);
    EXPECT_TRUE(v);
    EXPECT_EQ(p[0], 0x80) << "version 2, no padding, extension or CSRC";
    // On a parse failure this returns a default header, so the comparison that follows fails
    // instead of reading an empty optional.
    return v ? v->header : RtpHeader{};
  }

  const Codec h264_{"video/H264", 125, 90000};
  const Codec vp8_{"video/VP8", 96, 90000};
  const Codec opus_{"audio/opus", 111, 48000, 2};
  Wire wire_;
  std::shared_ptr<SendPath> path_;
};

TEST_F(TrackFrames, H264FramesBecomePacketsWithOneTimestampAndTheMarkerLast) {
  const uint32_t ssrc = 305419896;
  auto track = make({"video", "screen", "velorin", ssrc, 4660}, &h264_);
  ASSERT_TRUE(track->write_frame({nal(0x41, 3000), 9000}));        // three FU-A packets
  ASSERT_TRUE(track->write_frame({Bytes{0x41, 1, 2, 3}, 12000}));  // not Annex B: dropped
  ASSERT_TRUE(track->write_frame({Bytes{}, 15000}));               // empty: nothing to send
  ASSERT_TRUE(track->write_frame({nal(0x41, 100), 18000}));        // one packet
  auto packets = wire_.packets();
  ASSERT_EQ(packets.size(), 4u);
  std::vector<RtpHeader> got;
  for (const auto& p : packets) got.push_back(header(p));
  // Sequence numbers run 4660 to 4663 without gaps: the dropped and empty frames take none. The
  // marker is set only on the last packet of each frame, and all packets of a frame share that
  // frame's timestamp.
  EXPECT_EQ(got, (std::vector<RtpHeader>{{false, 125, 4660, 9000, ssrc},
                                         {false, 125, 4661, 9000, ssrc},
                                         {true, 125, 4662, 9000, ssrc},
                                         {true, 125, 4663, 18000, ssrc}}));
  for (size_t i = 0; i < 3; ++i) {
    // Each FU-A packet is at most the 12-byte RTP header plus 1200 payload bytes.
    EXPECT_LE(packets[i].size(), 12u + 1200u);
    EXPECT_EQ(packets[i][12] & 0x1F, 28) << "FU-A";
  }
  const Bytes small = nal(0x41, 100);
  // A small unit goes out whole, with its start code removed, straight after the 12-byte header.
  EXPECT_EQ(Bytes(packets[3].begin() + 12, packets[3].end()), Bytes(small.begin() + 4, small.end()));
}

TEST_F(TrackFrames, SequenceNumbersWrapAndParameterSetsWaitForTheNextUnit) {
  auto track = make({"video", "screen", "velorin", 0xFFFE0000u, 65534}, &h264_);
  // A frame holding only SPS and PPS sends nothing. Its units leave in a STAP-A ahead of the next
  // frame's slice, under that frame's timestamp of 2.
  ASSERT_TRUE(track->write_frame({join({nal(0x67, 10), nal(0x68, 4)}), 1, true}));  // held back
  ASSERT_TRUE(track->write_frame({nal(0x65, 50), 2, true}));                        // they go out here
  ASSERT_TRUE(track->write_frame({nal(0x41, 50), 3}));
  auto packets = wire_.packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(header(packets[0]), (RtpHeader{false, 125, 65534, 2, 0xFFFE0000u}));
  EXPECT_EQ(packets[0][12] & 0x1F, 24) << "STAP-A with SPS and PPS";
  EXPECT_EQ(header(packets[1]), (RtpHeader{true, 125, 65535, 2, 0xFFFE0000u}));
  // The sequence number started at 65534 and wraps from 65535 to 0.
  EXPECT_EQ(header(packets[2]), (RtpHeader{true, 125, 0, 3, 0xFFFE0000u}));
}

TEST_F(TrackFrames, AFrameLeavesInOneHandOff) {
  auto track = make({"video", "screen", "velorin", 7, 0}, &h264_);
  // A key frame of about 75 KB: parameter sets, then one large IDR slice.
  ASSERT_TRUE(track->write_frame({join({nal(0x67, 12), nal(0x68, 4), nal(0x65, 75000)}), 90, true}));
  ASSERT_EQ(wire_.handoffs.size(), 1u);
  // The expected count is one STAP-A plus the fragments. At 1198 bytes per fragment (1200 less the
  // FU indicator and FU header), 75000 / 1198 is 62, plus one for the remainder: 63 fragments, 64
  // packets in all.
  EXPECT_EQ(wire_.handoffs[0].size(), 1u + 75000 / 1198 + 1) << "STAP-A, then the FU-A fragments";
  for (size_t i = 0; i < wire_.handoffs[0].size(); ++i)
    EXPECT_EQ(header(wire_.handoffs[0][i]).sequence, i) << "in order";
}

TEST_F(TrackFrames, AudioFramesAreOnePacketWithoutMarker) {
  const uint32_t ssrc = 305419896u ^ 0x0A0D10A0u;
  auto track = make({"audio", "sound", "velorin", ssrc, uint16_t(ssrc >> 16)}, &opus_);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(track->write_frame({Bytes(40 + i, uint8_t(i)), 960 * i + 7}));
  auto packets = wire_.packets();
  ASSERT_EQ(packets.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    // The sequence number starts at ssrc >> 16 and rises by one per frame. The timestamp is passed
    // through, and the payload follows the header unchanged.
    EXPECT_EQ(header(packets[i]), (RtpHeader{false, 111, uint16_t((ssrc >> 16) + i), 960 * i + 7, ssrc}));
    EXPECT_EQ(Bytes(packets[i].begin() + 12, packets[i].end()), Bytes(40 + i, uint8_t(i)));
  }
  // An oversized audio frame is refused, not split.
  EXPECT_FALSE(track->write_frame({Bytes(1500, 1), 0})) << "longer than a packet may be";
}

TEST_F(TrackFrames, WhatIsDroppedAndWhatFails) {
  struct Case {
    const char* name;
    const Codec* codec;
    bool active;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"before the answer", nullptr, false, true},
           {"inactive section", &h264_, false, true},
           {"VP8: no packetiser", &vp8_, true, false},
       }) {
    // make reuses wire_, so earlier cases' packets are cleared before each case.
    wire_.handoffs.clear();
    auto track = make({"video", "screen", "velorin", 1, 0}, c.codec, c.active);
    // Having no codec, or an inactive section, still reports success but sends nothing; an active
    // codec without a packetiser reports failure.
    EXPECT_EQ(bool(track->write_frame({nal(0x41, 100), 1})), c.ok) << c.name;
    EXPECT_TRUE(wire_.packets().empty()) << c.name;
  }
  auto track = make({"video", "screen", "velorin", 1, 0}, &h264_);
  // After the path shuts down, a write fails with a message instead of being silently dropped.
  path_->shutdown();
  auto r = track->write_frame({nal(0x41, 100), 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the peer connection is closed");
}

TEST_F(TrackFrames, FramePacketsAnswerNacksAndShareTheCountersWithForwardedPackets) {
  auto track = make({"video", "screen", "velorin", 99, 100}, &h264_);
  ASSERT_TRUE(track->write_frame({nal(0x41, 3000), 9000}));  // 100, 101, 102
  Bytes forwarded(12 + 20, 0xAB);
  // The forwarded packet keeps its own sequence number, 500, and becomes sent[3].
  write_rtp_header(forwarded, {true, 125, 500, 9100, 99});
  ASSERT_TRUE(track->write_rtp(forwarded));
  auto sent = wire_.packets();
  wire_.handoffs.clear();
  wire_.new_receiver();
  const uint16_t nacked[] = {101, 500, 103};  // 103 was never sent
  // Only sequence numbers the track has sent are resent, so 103 is skipped and the count is 2.
  EXPECT_EQ(track->retransmit(nacked), 2u);
  auto again = wire_.packets();
  ASSERT_EQ(again.size(), 2u);
  // After unprotecting, a resent packet is byte-for-byte the original.
  EXPECT_EQ(again[0], sent[1]);
  EXPECT_EQ(again[1], sent[3]);
  auto info = track->sender_info();
  ASSERT_TRUE(info);
  // The three frame packets plus the forwarded one; retransmissions are not counted.
  EXPECT_EQ(info->packet_count, 4u);
  // The octet count covers payload only: three frame packets less their 12-byte headers (36
  // bytes), plus the 20 payload bytes of the forwarded packet.
  EXPECT_EQ(info->octet_count, uint32_t(sent[0].size() + sent[1].size() + sent[2].size() + 20 - 36));
}

}  // namespace
}  // namespace rtc::detail
