/*
 * Builds a libsrtp session for one of two DTLS-SRTP profiles and one direction, and wraps protect
 * and unprotect of RTP and RTCP. For outbound AES-GCM a GcmRtpSealer is made alongside the libsrtp
 * session: outgoing RTP then goes through the sealer, while RTCP still goes through libsrtp.
 * libsrtp itself is initialised once per process before any session is created.
 */
#include "srtp_session.hpp"

#include <openssl/srtp.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#include "log.hpp"

namespace rtc::detail {
namespace {

// srtp_init runs once under call_once; its status is kept, so every later create gets the same
// failure instead of retrying.
Result<> init_library() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok) return fail(cat("SRTP: library init failed (", int(status), ")"));
  return {};
}

}  // namespace

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(int profile, std::span<const uint8_t> key_salt,
                                                         Direction direction) {
  if (auto r = init_library(); !r) return std::unexpected(r.error());
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  // The master key is 16 bytes in both profiles; the salt is 12 bytes for GCM and 14 for AES-CM,
  // giving 28 or 30.
  size_t expected = 0;
  if (profile == SRTP_AEAD_AES_128_GCM) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    expected = 16 + 12;
  } else if (profile == SRTP_AES128_CM_SHA1_80) {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    expected = 16 + 14;
  } else {
    return fail(cat("SRTP: unsupported profile ", profile));
  }
  if (key_salt.size() != expected) return fail("SRTP: key of the wrong length");
  // policy.key points into this local copy, which lives until srtp_create returns.
  std::vector<uint8_t> key(key_salt.begin(), key_salt.end());
  policy.key = key.data();
  policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;  // NACK answers resend packets with the same index
  std::unique_ptr<SrtpSession> s(new SrtpSession);
  if (srtp_err_status_t st = srtp_create(&s->session_, &policy); st != srtp_err_status_ok) {
    // Cleared so the destructor does not call srtp_dealloc on a session that was never created.
    s->session_ = nullptr;
    return fail(cat("SRTP: cannot create the session (", int(st), ")"));
  }
  // Inbound GCM and both directions of AES-CM use libsrtp alone.
  if (profile == SRTP_AEAD_AES_128_GCM && direction == Direction::Outbound) {
    auto sealer = GcmRtpSealer::create(key_salt);
    if (!sealer) return std::unexpected(sealer.error());
    s->sealer_ = std::move(*sealer);
  }
  return s;
}

SrtpSession::~SrtpSession() {
  if (session_) srtp_dealloc(session_);
}

Result<size_t> SrtpSession::protect_rtp(uint8_t* buf, size_t len) {
  // The sealer's 0 (dropped packet) passes through unchanged.
  if (sealer_) return sealer_->seal(buf, len);
  int n = int(len);
  // n carries the length in and the protected length out.
  if (auto st = srtp_protect(session_, buf, &n); st != srtp_err_status_ok) {
    return fail(cat("SRTP: protect failed (", int(st), ")"));
  }
  return size_t(n);
}

Result<size_t> SrtpSession::protect_rtcp(uint8_t* buf, size_t len) {
  int n = int(len);
  if (auto st = srtp_protect_rtcp(session_, buf, &n); st != srtp_err_status_ok) {
    return fail(cat("SRTCP: protect failed (", int(st), ")"));
  }
  return size_t(n);
}

Result<size_t> SrtpSession::unprotect_rtp(uint8_t* buf, size_t len) {
  int n = int(len);
  if (auto st = srtp_unprotect(session_, buf, &n); st != srtp_err_status_ok) {
    return fail(cat("SRTP: unprotect failed (", int(st), ")"));
  }
  return size_t(n);
}

Result<size_t> SrtpSession::unprotect_rtcp(uint8_t* buf, size_t len) {
  int n = int(len);
  if (auto st = srtp_unprotect_rtcp(session_, buf, &n); st != srtp_err_status_ok) {
    return fail(cat("SRTCP: unprotect failed (", int(st), ")"));
  }
  return size_t(n);
}

}  // namespace rtc::detail
