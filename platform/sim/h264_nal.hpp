#pragma once
// H.264 syntax around OpenH264: its Annex B output turned into what a
// hardware encoder hands out, and the level a stream needs.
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

// The lowest level whose frame size, macroblock rate and bit rate limits hold
// the stream, as an encoder's automatic level choice does.
ELevelIdc choose_level(int width, int height, float fps, int bps);

}  // namespace platform::sim
