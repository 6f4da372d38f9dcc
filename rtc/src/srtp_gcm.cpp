#include "srtp_gcm.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace rtc::detail {
namespace {

constexpr uint8_t kLabelRtpKey = 0x00, kLabelRtpSalt = 0x02;  // RFC 3711 section 4.3.2
constexpr uint32_t kSeqMedian = 1u << 15, kSeqMax = 1u << 16;
constexpr int kWindow = 1024;  // packets an index may lag behind the newest and still be sent again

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
  return streams_.emplace_back(Stream{ssrc, 0});
}

Result<size_t> GcmRtpSealer::seal(uint8_t* buf, size_t len) {
  // RFC 3550 section 5.1: the fixed header, the CSRCs, then the extension.
  if (len < 12 || (buf[0] >> 6) != 2) return fail("SRTP: protect failed (not an RTP packet)");
  size_t header = 12 + 4 * size_t(buf[0] & 0x0f);
  if (buf[0] & 0x10) {
    if (header + 4 > len) return fail("SRTP: protect failed (RTP header longer than the packet)");
    header += 4 + 4 * (size_t(buf[header + 2]) << 8 | buf[header + 3]);
  }
  if (header > len) return fail("SRTP: protect failed (RTP header longer than the packet)");

  const uint16_t seq = uint16_t(buf[2] << 8 | buf[3]);
  uint32_t ssrc;
  std::memcpy(&ssrc, buf + 8, 4);  // network order, as it goes into the nonce
  Stream& st = stream(ssrc);
  uint64_t index;
  const int32_t delta = estimate(st.index, seq, index);
  if (delta > 0) {
    st.index += uint64_t(delta);
  } else if (delta < -(kWindow - 1)) {
    return fail("SRTP: protect failed (index too old)");
  }

  // RFC 7714 section 8.1: 00 00 | SSRC | ROC | SEQ, XOR the session salt.
  uint8_t iv[12] = {0, 0};
  std::memcpy(iv + 2, &ssrc, 4);
  const uint32_t roc = uint32_t(index >> 16);
  iv[6] = uint8_t(roc >> 24);
  iv[7] = uint8_t(roc >> 16);
  iv[8] = uint8_t(roc >> 8);
  iv[9] = uint8_t(roc);
  iv[10] = uint8_t(seq >> 8);
  iv[11] = uint8_t(seq);
  for (size_t i = 0; i < sizeof iv; ++i) iv[i] ^= salt_[i];

  uint8_t* payload = buf + header;
  const int n = int(len - header);
  int out = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(ctx_, nullptr, &out, buf, int(header)) != 1 ||
      (n > 0 && EVP_EncryptUpdate(ctx_, payload, &out, payload, n) != 1) ||
      EVP_EncryptFinal_ex(ctx_, payload + n, &out) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, int(kTagSize), payload + n) != 1)
    return fail("SRTP: protect failed (AES-GCM)");
  return len + kTagSize;
}

}  // namespace rtc::detail
