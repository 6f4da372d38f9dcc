// Outgoing RTP under AES-GCM is protected by our own OpenSSL path: every
// packet must come out exactly as libsrtp's srtp_protect makes it (the
// browsers decrypt with libsrtp or its twins), and be refused where it is
// refused, over sequences that exercise the rollover counter. Unlike
// libsrtp, it never seals other bytes under an index it has used.
#include "srtp_gcm.hpp"

#include <gtest/gtest.h>
#include <openssl/srtp.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rtc/rtp.hpp"
#include "rtc/testing/libsrtp_sender.hpp"
#include "srtp_session.hpp"

namespace {

using rtc::detail::SrtpSession;

std::vector<uint8_t> ours(SrtpSession& s, std::vector<uint8_t> p) {
  const size_t len = p.size();
  p.resize(len + rtc::detail::kSrtpMaxTrailer);
  auto n = s.protect_rtp(p.data(), len);
  if (!n) return {};
  p.resize(*n);
  return p;
}

struct Packet {
  uint32_t ssrc;
  uint16_t seq;
  size_t payload;
  int csrcs = 0;
  int extension_words = -1;  // -1: no header extension
};

// A repeat of (SSRC, sequence number, size) is the same packet again.
std::vector<uint8_t> make(const Packet& k) {
  const uint32_t timestamp = uint32_t(k.seq) * 3000;
  std::vector<uint8_t> p{uint8_t(0x80 | (k.extension_words >= 0 ? 0x10 : 0) | k.csrcs),
                         102,
                         uint8_t(k.seq >> 8),
                         uint8_t(k.seq),
                         uint8_t(timestamp >> 24),
                         uint8_t(timestamp >> 16),
                         uint8_t(timestamp >> 8),
                         uint8_t(timestamp),
                         uint8_t(k.ssrc >> 24),
                         uint8_t(k.ssrc >> 16),
                         uint8_t(k.ssrc >> 8),
                         uint8_t(k.ssrc)};
  for (int i = 0; i < 4 * k.csrcs; ++i) p.push_back(uint8_t(0xc0 + i));
  if (k.extension_words >= 0) {
    p.insert(p.end(), {0xbe, 0xde, 0, uint8_t(k.extension_words)});
    for (int i = 0; i < 4 * k.extension_words; ++i) p.push_back(uint8_t(0x10 + i));
  }
  for (size_t i = 0; i < k.payload; ++i) p.push_back(uint8_t(i * 7 + k.seq));
  return p;
}

std::vector<Packet> run(uint32_t ssrc, uint16_t first, int count, size_t payload = 1200) {
  std::vector<Packet> out;
  for (int i = 0; i < count; ++i) out.push_back({ssrc, uint16_t(first + i), payload});
  return out;
}

std::vector<Packet> operator+(std::vector<Packet> a, const std::vector<Packet>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  std::vector<Packet> packets;
  std::vector<bool> refused;  // per packet; missing: accepted
};

TEST(SrtpGcm, ProtectsExactlyAsLibsrtp) {
  constexpr uint32_t A = 0x5eed1234, B = 0x0badcafe;
  const std::vector<Case> cases = {
      {"rollover from 65530 into counter 1", run(A, 65530, 12)},
      {"first packet above the median, then a wrap", run(A, 40000, 5) + run(A, 40005, 25600) + run(A, 0, 3)},
      {"answers to NACKs: repeats inside the window, one just out of it",
       run(A, 100, 1100) +
           std::vector<Packet>{{A, 1199, 1200}, {A, 1100, 1200}, {A, 176, 1200}, {A, 175, 1200}, {A, 1200, 1200}},
       [] {
         std::vector<bool> r(1105, false);
         r[1103] = true;  // 1024 behind the newest (1199); 1023 behind is still sent
         return r;
       }()},
      {"a repeat from before the wrap, after it",
       run(A, 65000, 540) + std::vector<Packet>{{A, 65534, 1200}, {A, 4, 1200}, {A, 65535, 1200}}},
      {"two sources, each its own counter",
       [&] {
         std::vector<Packet> v;
         for (int i = 0; i < 40; ++i) {
           v.push_back({A, uint16_t(65520 + i), 1200});
           v.push_back({B, uint16_t(7 + i), 300});
         }
         return v;
       }()},
      {"a jump ahead by more than half the sequence space", run(A, 30000, 4) + run(A, 63000, 4) + run(A, 10, 4)},
      {"CSRCs, a header extension, short and empty payloads",
       std::vector<Packet>{{A, 9, 1200, 2, 3}, {A, 10, 0}, {A, 11, 1, 0, 0}, {A, 12, 17, 15, 1}, {A, 13, 0, 1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> key_salt(28);
    for (size_t i = 0; i < key_salt.size(); ++i) key_salt[i] = uint8_t(i * 37 + std::strlen(c.name));
    auto session = SrtpSession::create(SRTP_AEAD_AES_128_GCM, key_salt, SrtpSession::Direction::Outbound);
    ASSERT_TRUE(session) << session.error().message;
    rtc::testing::LibsrtpSender reference(SRTP_AEAD_AES_128_GCM, key_salt);
    ASSERT_TRUE(reference.ready());
    auto receiver = SrtpSession::create(SRTP_AEAD_AES_128_GCM, key_salt, SrtpSession::Direction::Inbound);
    ASSERT_TRUE(receiver);
    size_t compared = 0;
    std::set<uint64_t> seen;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const auto plain = make(c.packets[i]);
      const auto expected = reference.protect(plain);
      const auto got = ours(**session, plain);
      const bool refused = i < c.refused.size() && c.refused[i];
      ASSERT_EQ(expected.empty(), refused) << "packet " << i << " (libsrtp)";
      ASSERT_EQ(got, expected) << "packet " << i << ", sequence number " << c.packets[i].seq;
      if (got.empty()) continue;
      ++compared;
      // And the receiving side (libsrtp) takes it back to the plain packet,
      // once per index (a repeat is a replay to it).
      if (seen.insert(uint64_t(c.packets[i].ssrc) << 16 | c.packets[i].seq).second) {
        auto back = got;
        back.resize(back.size() + rtc::detail::kSrtpMaxTrailer);
        auto n = (*receiver)->unprotect_rtp(back.data(), got.size());
        ASSERT_TRUE(n) << "packet " << i;
        back.resize(*n);
        EXPECT_EQ(back, plain) << "packet " << i;
      }
    }
    EXPECT_GT(compared, 0u);
  }
}

std::vector<uint8_t> key_salt_for(int seed) {
  std::vector<uint8_t> key_salt(28);
  for (size_t i = 0; i < key_salt.size(); ++i) key_salt[i] = uint8_t(i * 53 + seed);
  return key_salt;
}

// An index sealed once may go out again only as the very same packet: a
// second, different packet under it would reuse the GCM nonce.
TEST(SrtpGcm, SealsAnIndexAgainOnlyForTheSamePacket) {
  constexpr uint32_t A = 0x5eed1234, B = 0x0badcafe;
  struct Send {
    std::vector<uint8_t> packet;
    bool dropped;
  };
  auto other_payload = [](Packet k) {
    auto p = make(k);
    p.back() ^= 1;
    return p;
  };
  auto other_marker = [](Packet k) {
    auto p = make(k);
    p[1] |= 0x80;
    return p;
  };
  const struct {
    const char* name;
    std::vector<Send> sends;
  } cases[] = {
      {"same sequence number, other payload", {{make({A, 7, 1200}), false}, {other_payload({A, 7, 1200}), true}}},
      {"same sequence number, other header", {{make({A, 7, 1200}), false}, {other_marker({A, 7, 1200}), true}}},
      {"same sequence number, shorter", {{make({A, 7, 1200}), false}, {make({A, 7, 1100}), true}}},
      {"a resend of the same bytes, also after a refused one",
       {{make({A, 7, 1200}), false},
        {make({A, 8, 1200}), false},
        {make({A, 7, 1200}), false},
        {other_payload({A, 7, 1200}), true},
        {make({A, 7, 1200}), false}}},
      {"an older index never sealed is sealed once",
       {{make({A, 20, 1200}), false}, {make({A, 15, 1200}), false}, {other_payload({A, 15, 1200}), true}}},
      {"the same sequence number on another SSRC", {{make({A, 7, 1200}), false}, {other_payload({B, 7, 1200}), false}}},
      {"the same sequence number after a rollover is a new index",
       {{make({A, 7, 1200}), false},
        {make({A, 30000, 1200}), false},
        {make({A, 60000, 1200}), false},
        {other_payload({A, 7, 1200}), false},
        {other_payload({A, 7, 1200}), false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealer = rtc::detail::GcmRtpSealer::create(key_salt_for(1));
    ASSERT_TRUE(sealer);
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> first;  // plain packet -> what it was sealed to
    for (size_t i = 0; i < c.sends.size(); ++i) {
      const auto& plain = c.sends[i].packet;
      auto buf = plain;
      buf.resize(plain.size() + rtc::detail::GcmRtpSealer::kTagSize);
      auto n = (*sealer)->seal(buf.data(), plain.size());
      ASSERT_TRUE(n) << "send " << i << ": " << n.error().message;
      if (c.sends[i].dropped) {
        EXPECT_EQ(*n, 0u) << "send " << i << " went out under an index already used for other bytes";
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin())) << "send " << i << " left as it was";
        continue;
      }
      ASSERT_EQ(*n, plain.size() + rtc::detail::GcmRtpSealer::kTagSize) << "send " << i;
      buf.resize(*n);
      auto [at, fresh] = first.emplace(plain, buf);
      if (!fresh) EXPECT_EQ(buf, at->second) << "send " << i << ": a resend comes out as the first time";
    }
  }
}

// Random traffic on two SSRCs over many rollovers: forward runs and jumps,
// resends of the same packet, resends with other bytes, resends too old.
// Whatever the sealer lets out is libsrtp's output byte for byte; it drops
// exactly what libsrtp drops plus the second packets under a used index.
TEST(SrtpGcm, RandomTrafficAgreesWithLibsrtp) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const auto key_salt = key_salt_for(int(seed));
    auto session = SrtpSession::create(SRTP_AEAD_AES_128_GCM, key_salt, SrtpSession::Direction::Outbound);
    ASSERT_TRUE(session);
    rtc::testing::LibsrtpSender reference(SRTP_AEAD_AES_128_GCM, key_salt);
    ASSERT_TRUE(reference.ready());
    struct Source {
      uint32_t ssrc;
      uint64_t newest = 0;  // true packet index
      std::map<uint64_t, std::vector<uint8_t>> sealed;
    };
    Source sources[2] = {{0x11111111, std::uniform_int_distribution<uint64_t>(0, 30000)(rng)}, {0x22222222, 5}};
    auto packet = [&](const Source& s, uint64_t index, uint8_t variant) {
      std::vector<uint8_t> p(12 + std::uniform_int_distribution<size_t>(0, 60)(rng));
      rtc::write_rtp_header(p, {.payload_type = 96, .sequence = uint16_t(index), .timestamp = uint32_t(index * 90),
                                .ssrc = s.ssrc});
      for (size_t i = 12; i < p.size(); ++i) p[i] = uint8_t(index * 31 + i + variant);
      return p;
    };
    int resent = 0, refused_other = 0, refused_old = 0;
    for (int step = 0; step < 60000; ++step) {
      Source& s = sources[rng() % 2];
      const int kind = int(rng() % 100);
      uint64_t index;
      std::vector<uint8_t> plain;
      if (kind < 70 || s.sealed.empty()) {  // the next one, or a jump ahead (under half the sequence space)
        index = s.newest + (kind < 60 ? 1 : 1 + rng() % 32000);
        plain = packet(s, index, 0);
      } else if (kind < 95) {  // one of the last sent: the same packet, or other bytes
        auto it = std::prev(s.sealed.end(), std::ptrdiff_t(1 + rng() % std::min<size_t>(s.sealed.size(), 64)));
        index = it->first;
        plain = kind < 85 ? it->second : packet(s, index, uint8_t(1 + rng() % 200));
      } else {  // anywhere behind, up to beyond the window
        index = s.newest - std::min<uint64_t>(s.newest, rng() % 1100);
        plain = packet(s, index, uint8_t(rng() % 200));
      }
      const auto expected = reference.protect(plain);
      const auto got = ours(**session, plain);
      auto it = s.sealed.find(index);
      const bool other = !expected.empty() && it != s.sealed.end() && it->second != plain;
      if (other) {
        ASSERT_TRUE(got.empty()) << "step " << step << ": index " << index << " sealed again with other bytes";
        ++refused_other;
        continue;
      }
      ASSERT_EQ(got, expected) << "step " << step << ", index " << index;
      if (expected.empty()) {
        ++refused_old;
        continue;
      }
      if (it != s.sealed.end()) ++resent;
      s.sealed.emplace(index, plain);
      s.newest = std::max(s.newest, index);
      while (!s.sealed.empty() && s.sealed.begin()->first + 2048 < s.newest) s.sealed.erase(s.sealed.begin());
    }
    EXPECT_GT(sources[0].newest >> 16, 40u) << "rollovers";
    EXPECT_GT(resent, 1000);
    EXPECT_GT(refused_other, 1000);
    EXPECT_GT(refused_old, 50);
  }
}

TEST(SrtpGcm, RefusesWhatIsNoRtpPacket) {
  std::vector<uint8_t> key_salt(28, 0x42);
  auto sealer = rtc::detail::GcmRtpSealer::create(key_salt);
  ASSERT_TRUE(sealer);
  const std::vector<std::vector<uint8_t>> bad = {
      {0x80, 102, 0, 1},                                                        // shorter than the fixed header
      {0x40, 102, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4},                                // version 1
      {0x83, 102, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 9, 9, 9, 9},                    // 3 CSRCs announced, 1 there
      {0x90, 102, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0xbe, 0xde},                    // extension header cut short
      {0x90, 102, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0xbe, 0xde, 0, 2, 1, 2, 3, 4},  // extension longer than the packet
  };
  for (const auto& p : bad) {
    auto buf = p;
    buf.resize(p.size() + 16);
    EXPECT_FALSE((*sealer)->seal(buf.data(), p.size())) << "packet of " << p.size() << " bytes";
    EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin())) << "left as it was";
  }
  EXPECT_FALSE(rtc::detail::GcmRtpSealer::create(std::vector<uint8_t>(30, 1))) << "a key and salt of 30 bytes";
}

}  // namespace
