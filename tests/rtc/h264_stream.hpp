#pragma once
// Test helpers: a recorded H.264 stream cut into access units, and RTP
// packets built the way the product builds them.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace rtc_test {

// Reads an Annex B file written with access unit delimiters (x264 aud=1)
// and returns one buffer per access unit, each beginning with its start code.
inline std::vector<std::vector<uint8_t>> read_access_units(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> units;
  size_t start = 0;
  for (size_t i = 0; i + 4 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1 && (d[i + 4] & 0x1f) == 9 && i > start) {
      units.emplace_back(d.begin() + start, d.begin() + i);
      start = i;
    }
  }
  if (start < d.size()) units.emplace_back(d.begin() + start, d.end());
  return units;
}

inline std::vector<uint8_t> rtp_packet(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker,
                                       std::span<const uint8_t> payload) {
  std::vector<uint8_t> p{0x80,
                         uint8_t((marker ? 0x80 : 0) | pt),
                         uint8_t(seq >> 8),
                         uint8_t(seq),
                         uint8_t(ts >> 24),
                         uint8_t(ts >> 16),
                         uint8_t(ts >> 8),
                         uint8_t(ts),
                         uint8_t(ssrc >> 24),
                         uint8_t(ssrc >> 16),
                         uint8_t(ssrc >> 8),
                         uint8_t(ssrc)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

}  // namespace rtc_test
