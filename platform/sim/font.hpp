#pragma once
// A tiny 5x7 bitmap font for the simulated screen: printable ASCII, a return
// arrow for line feeds and a box for everything else.
#include <array>
#include <cstdint>

namespace platform::sim {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

// Seven rows, top first; bit 4 of each row is the leftmost column.
using Glyph = std::array<std::uint8_t, kGlyphHeight>;

const Glyph& glyph(char32_t c);

}  // namespace platform::sim
