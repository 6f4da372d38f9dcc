#pragma once
// Test helper: a recorded H.264 stream cut into access units.
#include <cstdint>
#include <fstream>
#include <iterator>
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

}  // namespace rtc_test
