#pragma once
// libsrtp on its own, protecting outgoing RTP the way the layer used it for
// every packet before AES-GCM went through our own sealer: the reference the
// sealer's tests compare against byte for byte, and the benchmarks' yardstick.
// Make it after an SrtpSession, which initialises the library once per
// process. One thread at a time.
#include <openssl/srtp.h>
#include <srtp2/srtp.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "srtp_session.hpp"

namespace rtc::testing {

class LibsrtpSender {
 public:
  // profile is SRTP_AEAD_AES_128_GCM or SRTP_AES128_CM_SHA1_80 (OpenSSL's
  // numbering, as SrtpSession takes it); key_salt is the master key and salt.
  LibsrtpSender(int profile, std::vector<std::uint8_t> key_salt) : key_(std::move(key_salt)) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (profile == SRTP_AEAD_AES_128_GCM) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    policy.key = key_.data();
    policy.ssrc.type = ssrc_any_outbound;
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    if (srtp_create(&session_, &policy) != srtp_err_status_ok) session_ = nullptr;
  }
  ~LibsrtpSender() {
    if (session_) srtp_dealloc(session_);
  }
  LibsrtpSender(const LibsrtpSender&) = delete;
  LibsrtpSender& operator=(const LibsrtpSender&) = delete;

  bool ready() const { return session_ != nullptr; }
  // Protects the packet of len bytes in place (the buffer has room for the
  // trailer); the protected length, or -1 when libsrtp refuses it.
  int protect(std::uint8_t* packet, int len) {
    return srtp_protect(session_, packet, &len) == srtp_err_status_ok ? len : -1;
  }
  // Drops what the session keeps for one SSRC: the next packet on it starts
  // a new stream, as in a fresh session.
  void forget(std::uint32_t ssrc) { (void)srtp_remove_stream(session_, htonl(ssrc)); }
  // The protected packet, or empty when refused.
  std::vector<std::uint8_t> protect(std::vector<std::uint8_t> p) {
    const int len = int(p.size());
    p.resize(p.size() + detail::kSrtpMaxTrailer);
    const int n = protect(p.data(), len);
    if (n < 0) return {};
    p.resize(std::size_t(n));
    return p;
  }

 private:
  std::vector<std::uint8_t> key_;
  srtp_t session_ = nullptr;
};

}  // namespace rtc::testing
