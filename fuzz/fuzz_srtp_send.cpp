// libFuzzer target: the outgoing SRTP path under AES-GCM against libsrtp.
// The input is a script of sends on two SSRCs: the next packet, jumps ahead
// (rollovers), resends of the same packet, other packets under an index
// already used, and resends too old. What goes out must be libsrtp's output
// byte for byte, and nothing may go out under a used index with other bytes.
#include <openssl/srtp.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtc/rtp.hpp"
#include "rtc/testing/libsrtp_sender.hpp"
#include "srtp_gcm.hpp"
#include "srtp_session.hpp"

namespace {

using rtc::detail::GcmRtpSealer;
using rtc::detail::SrtpSession;

const std::vector<uint8_t> kKeySalt = [] {
  std::vector<uint8_t> k(GcmRtpSealer::kKeySize + GcmRtpSealer::kSaltSize);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 53 + 7);
  return k;
}();

// libsrtp's session is costly to make (NSS loads its modules each time), so
// one serves every input, which removes its streams when it is done: the
// next input starts on fresh streams, as the sealer does.
rtc::testing::LibsrtpSender& reference() {
  static auto* sender = [] {
    (void)SrtpSession::create(SRTP_AEAD_AES_128_GCM, kKeySalt, SrtpSession::Direction::Outbound);  // libsrtp's set-up
    auto* s = new rtc::testing::LibsrtpSender(SRTP_AEAD_AES_128_GCM, kKeySalt);
    if (!s->ready()) __builtin_trap();
    return s;
  }();
  return *sender;
}

struct Sent {
  uint64_t index;
  std::vector<uint8_t> plain;
};

struct Source {
  uint32_t ssrc;
  uint64_t newest = 0;  // the true packet index of the newest packet sent
  bool any = false;
  std::vector<Sent> sent;  // those still within reach of a resend, oldest first

  const Sent* find(uint64_t index) const {
    for (const auto& s : sent)
      if (s.index == index) return &s;
    return nullptr;
  }
};

std::vector<uint8_t> packet(uint32_t ssrc, uint64_t index, uint8_t variant, size_t payload) {
  std::vector<uint8_t> p(rtc::kRtpHeaderSize + payload);
  rtc::write_rtp_header(p, {.payload_type = 96, .sequence = uint16_t(index), .timestamp = uint32_t(index * 90),
                            .ssrc = ssrc});
  for (size_t i = rtc::kRtpHeaderSize; i < p.size(); ++i) p[i] = uint8_t(index * 31 + i + variant);
  return p;
}

std::vector<uint8_t> ours(GcmRtpSealer& s, std::vector<uint8_t> p) {
  const size_t len = p.size();
  p.resize(len + GcmRtpSealer::kTagSize);
  auto n = s.seal(p.data(), len);
  if (!n || *n == 0) return {};
  p.resize(*n);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1200) return 0;  // up to 400 sends
  auto& libsrtp = reference();
  auto sealer = GcmRtpSealer::create(kKeySalt);
  if (!sealer) __builtin_trap();

  Source sources[2] = {{0x11111111}, {0x22222222}};
  // Each send takes three bytes: which source and what kind, then a 16-bit
  // argument (how far ahead or behind, which variant, how long).
  for (size_t at = 0; at + 3 <= size; at += 3) {
    Source& s = sources[data[at] & 1];
    const unsigned kind = (data[at] >> 1) % 4;
    const unsigned arg = unsigned(data[at + 1]) << 8 | data[at + 2];
    const size_t payload = arg % 64;
    uint64_t index;
    std::vector<uint8_t> plain;
    if (kind == 0 || !s.any) {  // ahead by less than half the sequence space
      index = s.any ? s.newest + 1 + arg % 32767 : arg % 32768;
      plain = packet(s.ssrc, index, 0, payload);
    } else {
      index = s.newest - std::min<uint64_t>(s.newest, arg % 1100);
      const Sent* before = s.find(index);
      if (kind == 1 && before) {
        plain = before->plain;  // the same packet again
      } else {
        plain = packet(s.ssrc, index, uint8_t(kind == 3 ? 0 : 1 + (arg >> 8)), payload);
      }
    }
    const auto expected = libsrtp.protect(plain);
    const auto got = ours(**sealer, plain);
    const Sent* before = s.find(index);
    if (!expected.empty() && before && before->plain != plain) {
      if (!got.empty()) __builtin_trap();  // other bytes under a used nonce
      continue;
    }
    if (got != expected) __builtin_trap();
    if (expected.empty()) continue;
    if (!before) s.sent.push_back({index, plain});
    s.newest = s.any ? std::max(s.newest, index) : index;
    s.any = true;
    std::erase_if(s.sent, [&](const Sent& x) { return x.index + 2048 < s.newest; });
  }
  for (const auto& s : sources) libsrtp.forget(s.ssrc);
  return 0;
}
