#pragma once
// SRTP and SRTCP (RFC 3711, RFC 7714 for AES-GCM) through libsrtp2, except
// outgoing RTP under AES-GCM, which GcmRtpSealer protects with OpenSSL
// directly (same bytes, about half the cost).
// Not thread-safe: each session belongs to one user at a time.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rtc/error.hpp"
#include "srtp_gcm.hpp"

typedef struct srtp_ctx_t_* srtp_t;

namespace rtc::detail {

// Room libsrtp may append to a packet (auth tag, SRTCP index, MKI).
constexpr size_t kSrtpMaxTrailer = 148;

class SrtpSession {
 public:
  enum class Direction { Outbound, Inbound };
  // profile: the DTLS-SRTP profile id; key_salt: master key then salt.
  static Result<std::unique_ptr<SrtpSession>> create(int profile, std::span<const uint8_t> key_salt,
                                                     Direction direction);
  ~SrtpSession();

  // Protect in place: buf holds len bytes and has room for kSrtpMaxTrailer
  // more; returns the new length. RTP only: 0 when the packet is dropped
  // because its index already went out with other bytes.
  Result<size_t> protect_rtp(uint8_t* buf, size_t len);
  Result<size_t> protect_rtcp(uint8_t* buf, size_t len);
  // Unprotect in place; returns the plain length.
  Result<size_t> unprotect_rtp(uint8_t* buf, size_t len);
  Result<size_t> unprotect_rtcp(uint8_t* buf, size_t len);

 private:
  SrtpSession() = default;
  srtp_t session_ = nullptr;
  std::unique_ptr<GcmRtpSealer> sealer_;  // outbound AES-GCM: RTP goes through it
};

}  // namespace rtc::detail
