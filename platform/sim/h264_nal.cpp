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
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    for (auto nal : split_annex_b({layer.pBsBuf, size})) {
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

}  // namespace platform::sim
