#pragma once
// Turns OpenH264's Annex B output into what a hardware encoder hands out.
#include <wels/codec_app_def.h>

#include <cstdint>
#include <span>
#include <vector>

namespace platform::sim {

struct AccessUnit {
  std::vector<std::uint8_t> data;  // NAL units behind 4-byte big-endian lengths
  std::vector<std::uint8_t> sps;   // last SPS seen, without start code
  std::vector<std::uint8_t> pps;   // last PPS seen, without start code
};

// Splits one Annex B buffer (3- or 4-byte start codes) into its NAL units.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> bytes);

AccessUnit repackage(const SFrameBSInfo& info);

}  // namespace platform::sim
