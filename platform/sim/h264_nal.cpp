/*
 * Converts OpenH264's Annex B output into length-prefixed access units and picks an H.264 level
 * for a stream. split_annex_b uses next_start to find each start code and yields the bytes between
 * codes. repackage runs it over every layer, keeps the SPS and PPS aside and writes the other NAL
 * units behind their lengths. choose_level walks the level table from the lowest level up.
 */
#include "h264_nal.hpp"

namespace platform::sim {
namespace {

// Offset just past the start code at or after `from`, or the size when none.
std::size_t next_start(std::span<const std::uint8_t> b, std::size_t from, std::size_t* code_at) {
  for (std::size_t i = from; i + 3 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      *code_at = (i > from && b[i - 1] == 0) ? i - 1 : i;
      return i + 3;
    }
  }
  *code_at = b.size();
  return b.size();
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t code_at = 0;
  std::size_t start = next_start(bytes, 0, &code_at);
  while (start < bytes.size()) {
    std::size_t next_code = 0;
    std::size_t next = next_start(bytes, start, &next_code);
    // Empty units between adjacent start codes are skipped. The last unit runs to the buffer's
    // end.
    if (next_code > start) out.push_back(bytes.subspan(start, next_code - start));
    start = next;
  }
  return out;
}

AccessUnit repackage(const SFrameBSInfo& info) {
  AccessUnit unit;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t size = 0;
    // The layer's buffer length is the sum of its NAL lengths.
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    for (auto nal : split_annex_b({layer.pBsBuf, size})) {
      // The low five bits of the first byte give the NAL type. A later SPS or PPS replaces an
      // earlier one.
      switch (nal[0] & 0x1F) {
        case 7:
          unit.sps.assign(nal.begin(), nal.end());
          break;
        case 8:
          unit.pps.assign(nal.begin(), nal.end());
          break;
        default: {
          auto n = static_cast<std::uint32_t>(nal.size());
          std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
          unit.data.insert(unit.data.end(), len, len + 4);
          unit.data.insert(unit.data.end(), nal.begin(), nal.end());
        }
      }
    }
  }
  return unit;
}

// Limits of the baseline levels: macroblocks per second, per frame, kbit/s.
ELevelIdc choose_level(int width, int height, float fps, int bps) {
  static constexpr struct {
    ELevelIdc level;
    long long mbps, frame_mbs, kbps;
  } kLevels[] = {
      {LEVEL_1_0, 1485, 99, 64},           {LEVEL_1_1, 3000, 396, 192},        {LEVEL_1_2, 6000, 396, 384},
      {LEVEL_1_3, 11880, 396, 768},        {LEVEL_2_0, 11880, 396, 2000},      {LEVEL_2_1, 19800, 792, 4000},
      {LEVEL_2_2, 20250, 1620, 4000},      {LEVEL_3_0, 40500, 1620, 10000},    {LEVEL_3_1, 108000, 3600, 14000},
      {LEVEL_3_2, 216000, 5120, 20000},    {LEVEL_4_0, 245760, 8192, 20000},   {LEVEL_4_1, 245760, 8192, 50000},
      {LEVEL_4_2, 522240, 8704, 50000},    {LEVEL_5_0, 589824, 22080, 135000}, {LEVEL_5_1, 983040, 36864, 240000},
      {LEVEL_5_2, 2073600, 36864, 240000},
  };
  // Macroblocks are 16x16, rounded up. Take 1512x982 at 60 fps and 6000000 bit/s: that is
  // 95*62=5890 per frame and 353400 per second. Level 4.1 allows only 245760 per second, so the
  // result is level 4.2.
  long long mbs = static_cast<long long>((width + 15) / 16) * ((height + 15) / 16);
  for (const auto& l : kLevels)
    if (mbs <= l.frame_mbs && mbs * fps <= l.mbps && bps <= l.kbps * 1000) return l.level;
  // A stream beyond every row still gets the top level.
  return LEVEL_5_2;
}

}  // namespace platform::sim
