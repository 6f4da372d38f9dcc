#include "input/keymap.hpp"

#include <utility>

#include "platform/input_events.hpp"
#include "util/text.hpp"

namespace velorin::input {
namespace {

namespace pf = platform::input::flags;

struct Named {
  std::string_view name;
  std::uint16_t code;
};

constexpr Named kNamed[] = {
    {" ", 49},          {"Space", 49},     {"Tab", 48},     {"Enter", 36},      {"Return", 36},      {"Esc", 53},
    {"Escape", 53},     {"Backspace", 51}, {"Delete", 117}, {"PageUp", 116},    {"PageDown", 121},   {"Left", 123},
    {"Right", 124},     {"Up", 126},       {"Down", 125},   {"ArrowLeft", 123}, {"ArrowRight", 124}, {"ArrowUp", 126},
    {"ArrowDown", 125}, {"Home", 115},     {"End", 119},    {"F1", 122},        {"F2", 120},         {"F3", 99},
    {"F4", 118},        {"F5", 96},        {"F6", 97},      {"F7", 98},         {"F8", 100},         {"F9", 101},
    {"F10", 109},       {"F11", 103},      {"F12", 111},
};
static_assert(std::size(kNamed) == 33);

constexpr std::pair<char, std::uint16_t> kChars[] = {
    {'a', 0},  {'b', 11}, {'c', 8},  {'d', 2},  {'e', 14},  {'f', 3},  {'g', 5},   {'h', 4},  {'i', 34}, {'j', 38},
    {'k', 40}, {'l', 37}, {'m', 46}, {'n', 45}, {'o', 31},  {'p', 35}, {'q', 12},  {'r', 15}, {'s', 1},  {'t', 17},
    {'u', 32}, {'v', 9},  {'w', 13}, {'x', 7},  {'y', 16},  {'z', 6},  {'0', 29},  {'1', 18}, {'2', 19}, {'3', 20},
    {'4', 21}, {'5', 23}, {'6', 22}, {'7', 26}, {'8', 28},  {'9', 25}, {'\'', 39}, {',', 43}, {'-', 27}, {'.', 47},
    {'/', 44}, {';', 41}, {'=', 24}, {'[', 33}, {'\\', 42}, {']', 30}, {'`', 50},
};
static_assert(std::size(kChars) == 47);

struct ModifierName {
  std::string_view name;
  ModifierKey key;
};

constexpr ModifierKey kCommand{55, pf::command};
constexpr ModifierKey kOption{58, pf::alternate};
constexpr ModifierKey kControl{59, pf::control};
constexpr ModifierKey kShift{56, pf::shift};

constexpr ModifierName kModifiers[] = {
    {"cmd", kCommand},   {"meta", kCommand}, {"alt", kOption},      {"opt", kOption},
    {"option", kOption}, {"ctrl", kControl}, {"control", kControl}, {"shift", kShift},
};

// The first `limit` scalar values of `s`; text that is not UTF-8 is read
// lossily.
std::u32string scalars(std::string_view s, std::size_t limit = std::u32string::npos) {
  std::string repaired;
  if (!text::is_utf8(s)) {
    repaired = text::lossy_utf8(s);
    s = repaired;
  }
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size() && out.size() < limit;) out += text::next_scalar(s, pos);
  return out;
}

}  // namespace

std::optional<std::uint16_t> named_key_code(std::string_view key) {
  for (const auto& n : kNamed)
    if (n.name == key) return n.code;
  return std::nullopt;
}

std::optional<std::uint16_t> char_key_code(char32_t c) {
  if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
  for (const auto& [ch, code] : kChars)
    if (static_cast<char32_t>(ch) == c) return code;
  return std::nullopt;
}

std::optional<std::uint16_t> key_code(std::string_view key) {
  if (auto code = named_key_code(key)) return code;
  std::u32string chars = scalars(key, 2);
  if (chars.size() == 1) return char_key_code(chars[0]);
  return std::nullopt;
}

std::optional<ModifierKey> modifier_by_name(std::string_view name) {
  for (const auto& m : kModifiers)
    if (m.name == name) return m.key;
  return std::nullopt;
}

std::vector<ModifierKey> modifier_list(std::span<const std::string> names) {
  std::vector<ModifierKey> out;
  for (const auto& name : names) {
    auto m = modifier_by_name(name);
    if (!m) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == *m;
    if (!seen) out.push_back(*m);
  }
  return out;
}

std::array<KeyEvent, 2> unicode_char_events(char32_t c) {
  KeyEvent e;
  if (c < 0x10000) {
    e.units = {static_cast<char16_t>(c), 0};
    e.unit_count = 1;
  } else {
    char32_t v = c - 0x10000;
    e.units = {static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))};
    e.unit_count = 2;
  }
  KeyEvent down = e, up = e;
  down.down = true;
  return {down, up};
}

std::vector<KeyEvent> key_press_events(std::string_view key, std::span<const std::string> mods) {
  std::vector<KeyEvent> out;
  if (key.empty()) return out;
  auto code = key_code(key);
  if (!code) {
    // Typed as text, it is held to the same length as a text message.
    const std::u32string chars = scalars(key, kMaxTypedScalars);
    for (char32_t c : chars) {
      auto pair = unicode_char_events(c);
      out.insert(out.end(), pair.begin(), pair.end());
    }
    return out;
  }
  auto list = modifier_list(mods);
  std::uint64_t flags = 0;
  for (const auto& m : list) {
    flags |= m.mask;
    out.push_back({m.key_code, true, flags});
  }
  out.push_back({*code, true, flags});
  out.push_back({*code, false, flags});
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    flags &= ~it->mask;
    out.push_back({it->key_code, false, flags});
  }
  return out;
}

}  // namespace velorin::input
