#include "srtp_gcm.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "log.hpp"
#include "rtc/rtp.hpp"

namespace rtc::detail {
namespace {

constexpr uint8_t kLabelRtpKey = 0x00, kLabelRtpSalt = 0x02;  // RFC 3711 section 4.3.2
constexpr uint32_t kSeqMedian = 1u << 15, kSeqMax = 1u << 16;

// AES-CM key derivation (RFC 3711 section 4.3.1, key derivation rate 0): the
// AES-CTR keystream under the master key from (master salt, padded to 14
// bytes, XOR the label at byte 7) followed by a 16-bit block counter.
bool derive(const uint8_t* master_key, const uint8_t* master_salt, uint8_t label, uint8_t* out, int len) {
  uint8_t iv[16] = {};
  std::memcpy(iv, master_salt, GcmRtpSealer::kSaltSize);
  iv[7] ^= label;
  uint8_t zeros[32] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, master_key, iv) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &n, zeros, len) == 1 && n == len;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The packet index for sequence number `s` given the highest index sent so
// far, and how far ahead of it that is (negative: behind). Rollover counter
// guessed as libsrtp's sender does, so that both agree on every packet.
int32_t estimate(uint64_t highest, uint16_t s, uint64_t& index) {
  if (highest <= kSeqMedian) {  // no wrap can be told yet: counter 0
    index = s;
    return int32_t(s) - int32_t(uint16_t(highest));
  }
  const uint32_t roc = uint32_t(highest >> 16);
  const uint16_t local = uint16_t(highest);
  uint32_t guess = roc;
  int32_t delta;
  if (local < kSeqMedian) {
    if (int32_t(s) - int32_t(local) > int32_t(kSeqMedian)) {
      guess = roc - 1;
      delta = int32_t(s) - int32_t(local) - int32_t(kSeqMax);
    } else {
      delta = int32_t(s) - int32_t(local);
    }
  } else {
    if (int32_t(local) - int32_t(kSeqMedian) > int32_t(s)) {
      guess = roc + 1;
      delta = int32_t(s) - int32_t(local) + int32_t(kSeqMax);
    } else {
      delta = int32_t(s) - int32_t(local);
    }
  }
  index = uint64_t(guess) << 16 | s;
  return delta;
}

}  // namespace

Result<std::unique_ptr<GcmRtpSealer>> GcmRtpSealer::create(std::span<const uint8_t> key_salt) {
  if (key_salt.size() != kKeySize + kSaltSize) return fail("SRTP: key of the wrong length");
  uint8_t session_key[kKeySize];
  std::unique_ptr<GcmRtpSealer> s(new GcmRtpSealer);
  const uint8_t* master_salt = key_salt.data() + kKeySize;
  if (!derive(key_salt.data(), master_salt, kLabelRtpKey, session_key, kKeySize) ||
      !derive(key_salt.data(), master_salt, kLabelRtpSalt, s->salt_, kSaltSize))
    return fail("SRTP: key derivation failed");
  s->ctx_ = EVP_CIPHER_CTX_new();
  const bool ok = s->ctx_ && EVP_EncryptInit_ex(s->ctx_, EVP_aes_128_gcm(), nullptr, session_key, nullptr) == 1;
  OPENSSL_cleanse(session_key, sizeof session_key);
  if (!ok) return fail("SRTP: AES-GCM unavailable");
  return s;
}

GcmRtpSealer::~GcmRtpSealer() { EVP_CIPHER_CTX_free(ctx_); }

GcmRtpSealer::Stream& GcmRtpSealer::stream(uint32_t ssrc) {
  for (auto& st : streams_)
    if (st.ssrc == ssrc) return st;
  return streams_.emplace_back(Stream{ssrc, 0, std::make_unique<Sealed[]>(kWindow)});
}

bool GcmRtpSealer::encrypt(const uint8_t* src, uint8_t* dst, size_t header, size_t len, const uint8_t* iv) {
  const int n = int(len - header);
  int out = 0;
  if (dst != src) std::memcpy(dst, src, header);
  return EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_EncryptUpdate(ctx_, nullptr, &out, src, int(header)) == 1 &&
         (n == 0 || EVP_EncryptUpdate(ctx_, dst + header, &out, src + header, n) == 1) &&
         EVP_EncryptFinal_ex(ctx_, dst + len, &out) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, int(kTagSize), dst + len) == 1;
}

Result<size_t> GcmRtpSealer::seal(uint8_t* buf, size_t len) {
  // The associated data is the whole header: fixed part, CSRCs, extension.
  const auto rtp = read_rtp_header({buf, len});
  if (!rtp) return fail("SRTP: protect failed (not an RTP packet, or its header longer than the packet)");
  const size_t header = rtp->size;
  const uint16_t seq = rtp->header.sequence;
  const uint32_t ssrc = rtp->header.ssrc;
  Stream& st = stream(ssrc);
  uint64_t index;
  const int32_t delta = estimate(st.index, seq, index);
  if (delta < -int32_t(kWindow - 1)) return fail("SRTP: protect failed (index too old)");

  // RFC 7714 section 8.1: 00 00 | SSRC | ROC | SEQ, XOR the session salt.
  uint8_t iv[12] = {0, 0, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  const uint32_t roc = uint32_t(index >> 16);
  iv[6] = uint8_t(roc >> 24);
  iv[7] = uint8_t(roc >> 16);
  iv[8] = uint8_t(roc >> 8);
  iv[9] = uint8_t(roc);
  iv[10] = uint8_t(seq >> 8);
  iv[11] = uint8_t(seq);
  for (size_t i = 0; i < sizeof iv; ++i) iv[i] ^= salt_[i];

  Sealed& slot = st.sealed[index % kWindow];
  uint64_t tag;
  if (delta <= 0 && slot.index_plus_one == index + 1) {
    // Sealed before: only the very same packet may go out again.
    aside_.resize(len + kTagSize);
    if (!encrypt(buf, aside_.data(), header, len, iv)) return fail("SRTP: protect failed (AES-GCM)");
    std::memcpy(&tag, aside_.data() + len, sizeof tag);
    if (tag != slot.tag) {
      log(LogLevel::Debug, "rtc::srtp", "RTP packet dropped: sequence number ", seq, " of SSRC ", ssrc,
          " was already sent with other content");
      return size_t(0);
    }
    std::memcpy(buf, aside_.data(), len + kTagSize);
    return len + kTagSize;
  }
  if (!encrypt(buf, buf, header, len, iv)) return fail("SRTP: protect failed (AES-GCM)");
  std::memcpy(&tag, buf + len, sizeof tag);
  slot = {index + 1, tag};
  if (delta > 0) st.index += uint64_t(delta);
  return len + kTagSize;
}

}  // namespace rtc::detail
