/*
 * Works out lock-out lengths and the proof helpers: hex encoding, HMAC-SHA256 through OpenSSL, a
 * warm-up call, and a comparison whose time depends on the lengths only.
 */
#include "app/lockout.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace velorin::app {

std::uint32_t lockout_minutes(std::uint32_t lockouts_before) {
  // Capping at 11 keeps the shift small; 3 earlier lock-outs give 8 minutes, while 11 or more give
  // 2048, cut to 1440.
  std::uint32_t n = std::min<std::uint32_t>(lockouts_before, 11);
  return std::min<std::uint32_t>(1u << n, 1440);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high nibble comes first, so byte 0x3c becomes "3c".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string hmac_hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The digest is thrown away; only the library's first-use setup matters.
void prepare_hmac() { (void)hmac_hex("key", "message"); }

bool constant_time_equal(std::string_view given, std::string_view expected) {
  unsigned diff = given.size() != expected.size() ? 1 : 0;
  std::size_t n = std::max(given.size(), expected.size());
  // volatile keeps the compiler from stopping at the first difference.
  volatile unsigned char acc = 0;
  // Running over the longer length means unequal lengths still touch every byte, and `diff` alone
  // already makes them unequal.
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    unsigned char e = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0xFF;
    acc = acc | static_cast<unsigned char>(g ^ e);
  }
  return (diff | acc) == 0;
}

}  // namespace velorin::app
