#pragma once
// The process's DTLS identity: one self-signed ECDSA P-256 certificate made
// on first use (RFC 8827 section 6.5: no CA, the SDP fingerprint binds it).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "rtc/error.hpp"

namespace rtc::detail {

struct Certificate {
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;
  std::string fingerprint;  // SHA-256, "AB:CD:..."
};

// Thread-safe; the certificate lives until the process ends.
Result<const Certificate*> process_certificate();

// SHA-256 fingerprint of a certificate as "AB:CD:...".
std::string fingerprint_of(X509* cert);

}  // namespace rtc::detail
