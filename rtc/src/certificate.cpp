/*
 * Makes the process's one DTLS certificate, caches it and formats certificate fingerprints.
 * process_certificate builds the certificate through make_certificate at most once, under
 * std::call_once, and then returns a pointer to the cached result. fingerprint_of serves both that
 * certificate and any other one passed in.
 */
#include "certificate.hpp"

#include <openssl/rand.h>

#include <mutex>

namespace rtc::detail {

std::string fingerprint_of(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest gives an empty string rather than an error.
  if (!X509_digest(cert, EVP_sha256(), md, &n)) return {};
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Each digest byte becomes two uppercase hex digits, with a colon before every byte but the
  // first: bytes 0xAB, 0x0C give "AB:0C", and SHA-256's 32 bytes give 95 characters.
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

namespace {

Result<Certificate> make_certificate() {
  Certificate c;
  c.key = EVP_EC_gen("P-256");
  if (!c.key) return fail("DTLS: cannot generate the ECDSA key");
  c.x509 = X509_new();
  if (!c.x509) return fail("DTLS: cannot allocate the certificate");
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_set_negative(bn, 0);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.x509));
  BN_free(bn);
  X509_set_version(c.x509, 2);
  // Valid from one day before now until 30 days after, counted in seconds.
  X509_gmtime_adj(X509_getm_notBefore(c.x509), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c.x509), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(c.x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rtc"), -1, -1, 0);
  X509_set_issuer_name(c.x509, name);
  X509_set_pubkey(c.x509, c.key);
  if (!X509_sign(c.x509, c.key, EVP_sha256())) return fail("DTLS: cannot sign the certificate");
  c.fingerprint = fingerprint_of(c.x509);
  return c;
}

}  // namespace

Result<const Certificate*> process_certificate() {
  static std::once_flag once;
  static Result<Certificate> cert = fail("");
  // A failed generation is cached too, so later calls return the same error without trying again.
  std::call_once(once, [] { cert = make_certificate(); });
  if (!cert) return std::unexpected(cert.error());
  return &*cert;
}

}  // namespace rtc::detail
