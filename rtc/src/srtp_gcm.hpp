#pragma once
// SRTP protection of outgoing RTP with AEAD_AES_128_GCM (RFC 7714), done
// straight with OpenSSL's AES-GCM. Debian's libsrtp2 reaches AES-GCM through
// NSS, whose per-call overhead (allocations, locks, slot look-ups) cost more
// than the cipher itself on 1200-byte packets; this does the same work with
// one cipher context kept ready for the whole session.
//
// Its output is byte for byte what libsrtp's srtp_protect gives for the same
// master key and salt (tests/rtc/srtp_gcm_test.cpp holds the two side by
// side): the session key and salt from the AES-CM key derivation of RFC 3711
// section 4.3 (key derivation rate 0), the 12-byte nonce of RFC 7714 section
// 8.1 (SSRC, rollover counter, sequence number, XOR the session salt), the
// RTP header with its CSRCs and extension as associated data, the payload
// encrypted in place and the 16-byte tag behind it. The rollover counter is
// kept per SSRC and guessed from the sequence number as libsrtp does; a
// packet sent again with an index already used (an answer to a NACK) is
// protected again with that index, one more than 1023 behind the newest is
// refused.
//
// One index never seals two different packets: GCM under a repeated nonce
// gives away the XOR of the two plaintexts and lets anyone forge tags. Each
// SSRC keeps, for the last 1024 indices sealed, the first eight bytes of the
// tag they were sealed with (a hash of the whole sealed packet, free since
// GCM computes it anyway). A packet whose index is in that record is sealed
// aside first and goes out only if it comes out with the same tag, that is,
// if it is the same packet again; otherwise it is dropped.
//
// Not thread-safe: one user at a time (SrtpSession's contract).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rtc/error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace rtc::detail {

class GcmRtpSealer {
 public:
  static constexpr size_t kKeySize = 16, kSaltSize = 12, kTagSize = 16;
  // key_salt: the 16-byte master key, then the 12-byte master salt.
  static Result<std::unique_ptr<GcmRtpSealer>> create(std::span<const uint8_t> key_salt);
  ~GcmRtpSealer();
  GcmRtpSealer(const GcmRtpSealer&) = delete;
  GcmRtpSealer& operator=(const GcmRtpSealer&) = delete;

  // Protects the RTP packet of `len` bytes in place; `buf` has room for
  // kTagSize more. Returns the new length, or 0 when the packet is dropped
  // because its index was sealed before with other bytes (the buffer is left
  // as it was then).
  Result<size_t> seal(uint8_t* buf, size_t len);

 private:
  GcmRtpSealer() = default;
  static constexpr size_t kWindow = 1024;  // how far behind the newest an index may be sent again
  struct Sealed {
    uint64_t index_plus_one = 0;  // 0: nothing sealed in this slot yet
    uint64_t tag = 0;             // the tag's first eight bytes
  };
  struct Stream {
    uint32_t ssrc;
    uint64_t index;  // the highest packet index sent: rollover counter << 16 | sequence number
    std::unique_ptr<Sealed[]> sealed;  // kWindow slots, by index modulo kWindow
  };
  Stream& stream(uint32_t ssrc);
  // Seals the packet in `src` (header bytes of header) into `dst` with the
  // nonce `iv`; src and dst may be the same. The tag goes behind the payload.
  bool encrypt(const uint8_t* src, uint8_t* dst, size_t header, size_t len, const uint8_t* iv);

  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint8_t salt_[kSaltSize] = {};
  std::vector<Stream> streams_;  // a session carries a handful of SSRCs
  std::vector<uint8_t> aside_;   // where a repeated index is sealed for the comparison
};

}  // namespace rtc::detail
