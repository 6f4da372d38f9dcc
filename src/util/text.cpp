/*
 * Byte-level UTF-8 helpers. Validation and lossy repair walk the input one sequence at a time
 * through `sequence_length`, while decoding, trimming and counting assume the input is already
 * valid. `one_line` chains them: `lossy_utf8` makes the text valid first, then `next_scalar` and
 * `breaks_a_line` flatten it, `trim` strips its ends, and `count_scalars` decides whether it must
 * be cut.
 */
#include "util/text.hpp"

namespace velorin::text {
namespace {

// Length of the well-formed UTF-8 sequence at s[pos], or 0.
std::size_t sequence_length(std::string_view s, std::size_t pos) { return base::utf8_sequence(s.substr(pos)); }

}  // namespace

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t next_scalar(std::string_view s, std::size_t& pos) {
  auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  // The lead byte gives the length, and `0x7F >> n` masks its payload bits. For "é" (C3 A9), n is
  // 2 and the mask 0x1F leaves 0x03, so (0x03 << 6) | 0x29 gives 0xE9.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t v = c & (0x7F >> n);
  for (std::size_t i = 1; i < n && pos + i < s.size(); ++i) v = (v << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += n;
  return v;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal invalid prefix one byte at a time, then any stray
      // continuation bytes that belonged to it.
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Counts every byte that is not a continuation byte (10xxxxxx), which equals the scalar count on
// valid UTF-8: "é!" (C3 A9 21) gives 2.
std::size_t count_scalars(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t p = start;
    if (!is_unicode_space(next_scalar(s, p))) break;
    start = p;
  }
  // `end` is the position just past the last non-space scalar, so input of only spaces gives start
  // == end and an empty view.
  std::size_t end = start, pos = start;
  while (pos < s.size()) {
    char32_t c = next_scalar(s, pos);
    if (!is_unicode_space(c)) end = pos;
  }
  return s.substr(start, end - start);
}

namespace {

// Characters that break a line or steer how the text around them is shown.
bool breaks_a_line(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

}  // namespace

std::string one_line(std::string_view s, std::size_t max_scalars) {
  const std::string valid = lossy_utf8(s);
  std::string flat;
  flat.reserve(valid.size());
  bool gap = false;
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t at = pos;
    if (breaks_a_line(next_scalar(valid, pos))) {
      gap = true;
      continue;
    }
    // A run of breaking characters becomes one space only when text precedes it and more text
    // follows, so leading and trailing runs add nothing.
    if (gap && !flat.empty()) flat += ' ';
    gap = false;
    flat.append(valid, at, pos - at);
  }
  std::string_view line = trim(flat);
  if (max_scalars == 0) return {};
  if (count_scalars(line) <= max_scalars) return std::string(line);
  std::size_t pos = 0;
  // Keeps max_scalars - 1 scalars and trims them again, so no space sits before the ellipsis: "ab
  // cd" with 4 keeps "ab ", which becomes "ab…".
  for (std::size_t n = 0; n + 1 < max_scalars; ++n) next_scalar(line, pos);
  std::string out(trim(line.substr(0, pos)));
  out += "…";
  return out;
}

std::vector<std::string> split_trimmed(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = s.find(',');
    // substr with npos takes the rest, so input without a comma yields one piece, and empty input
    // yields one empty string.
    out.emplace_back(trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s = s.substr(comma + 1);
  }
  return out;
}

std::string replace_first(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` is found at 0, so `to` is then put in front of `s`.
  auto at = s.find(from);
  if (at == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, at));
  out += to;
  out += s.substr(at + from.size());
  return out;
}

}  // namespace velorin::text
