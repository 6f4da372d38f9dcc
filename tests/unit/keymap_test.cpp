/*
 * Checks the key tables and how a key name plus modifier names become ordered key events. It
 * covers named keys, single-character keys, modifier aliases and their order, and keys the tables
 * do not know, which are typed as UTF-16 text events carrying no key code or flags. It also covers
 * how a single Unicode character splits into surrogate units.
 */
#include "input/keymap.hpp"

#include <gtest/gtest.h>

namespace velorin::input {
namespace {

// Flag bits that accumulate with | as modifiers go down.
constexpr std::uint64_t kCmd = 0x100000, kAlt = 0x80000, kCtrl = 0x40000, kShift = 0x20000;

KeyEvent key(std::uint16_t code, bool down, std::uint64_t flags) { return {code, down, flags}; }
// A text event with one UTF-16 unit, or two when b is nonzero, as for a surrogate pair; key code
// and flags keep their defaults.
KeyEvent text(bool down, char16_t a, char16_t b = 0) {
  KeyEvent e;
  e.down = down;
  e.units = {a, b};
  e.unit_count = b ? 2 : 1;
  return e;
}

TEST(Keymap, NamedKeys) {
  const std::pair<const char*, int> cases[] = {
      {" ", 49},          {"Space", 49},     {"Tab", 48},     {"Enter", 36},      {"Return", 36},      {"Esc", 53},
      {"Escape", 53},     {"Backspace", 51}, {"Delete", 117}, {"PageUp", 116},    {"PageDown", 121},   {"Left", 123},
      {"Right", 124},     {"Up", 126},       {"Down", 125},   {"ArrowLeft", 123}, {"ArrowRight", 124}, {"ArrowUp", 126},
      {"ArrowDown", 125}, {"Home", 115},     {"End", 119},    {"F1", 122},        {"F2", 120},         {"F3", 99},
      {"F4", 118},        {"F5", 96},        {"F6", 97},      {"F7", 98},         {"F8", 100},         {"F9", 101},
      {"F10", 109},       {"F11", 103},      {"F12", 111},
  };
  // Names match exactly: case, a trailing space, or a name outside the table (F13), and the
  // modifier name "Shift", all give nullopt.
  for (auto [name, code] : cases) EXPECT_EQ(named_key_code(name), code) << name;
  for (const char* not_named : {"enter", "ENTER", "Enter ", "F13", "space", "", "Shift"})
    EXPECT_EQ(named_key_code(not_named), std::nullopt) << not_named;
}

TEST(Keymap, CharacterKeys) {
  // Parallel to codes[] by index; the ASSERT below keeps the loop inside both.
  const std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789',-./;=[\\]`";
  const int codes[] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,
                       16, 6,  29, 18, 19, 20, 21, 23, 22, 26, 28, 25, 39, 43, 27, 47, 44, 41, 24, 33, 42, 30, 50};
  ASSERT_EQ(chars.size(), std::size(codes));
  for (std::size_t i = 0; i < chars.size(); ++i) {
    EXPECT_EQ(char_key_code(static_cast<char32_t>(chars[i])), codes[i]) << chars[i];
    EXPECT_EQ(key_code(chars.substr(i, 1)), codes[i]) << chars[i];
  }
  // Capitals map to their lowercase key's code, with no shift added.
  EXPECT_EQ(key_code("A"), 0);
  EXPECT_EQ(key_code("Z"), 6);
  // Characters outside the table, and any string longer than one character, have no code.
  for (const char* unknown : {"ё", "!", "é", "ab", "aa"}) EXPECT_EQ(key_code(unknown), std::nullopt) << unknown;
}

TEST(Keymap, Modifiers) {
  const std::pair<const char*, ModifierKey> cases[] = {
      {"cmd", {55, kCmd}},    {"meta", {55, kCmd}},  {"alt", {58, kAlt}},      {"opt", {58, kAlt}},
      {"option", {58, kAlt}}, {"ctrl", {59, kCtrl}}, {"control", {59, kCtrl}}, {"shift", {56, kShift}},
  };
  // Aliases share one key and flag, and names are lowercase only.
  for (auto [name, mod] : cases) EXPECT_EQ(modifier_by_name(name), mod) << name;
  for (const char* unknown : {"Shift", "CMD", "command", "", "fn"}) EXPECT_EQ(modifier_by_name(unknown), std::nullopt);
  std::vector<std::string> names = {"meta", "shift", "cmd", "Shift", "opt", "alt"};
  // First appearance sets the order; meta after cmd and alt after opt are duplicates, and "Shift"
  // is unknown, so three remain.
  EXPECT_EQ(modifier_list(names), (std::vector<ModifierKey>{{55, kCmd}, {56, kShift}, {58, kAlt}}));
}

struct PressCase {
  const char* name;
  std::string key;
  std::vector<std::string> mods;
  std::vector<KeyEvent> events;
};

class KeyPress : public ::testing::TestWithParam<PressCase> {};

TEST_P(KeyPress, Events) {
  const auto& c = GetParam();
  EXPECT_EQ(key_press_events(c.key, c.mods), c.events);
}

// Modifier downs follow the list order, each carrying the flags so far including its own; modifier
// ups come in reverse and drop their own bit. Unknown keys are typed unit by unit and ignore the
// modifiers, unknown modifier names are skipped, and an empty key gives no events at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyPress,
    ::testing::Values(
        PressCase{"shift_a", "a", {"shift"},
                  {key(56, true, kShift), key(0, true, kShift), key(0, false, kShift), key(56, false, 0)}},
        PressCase{"capital_without_shift", "A", {}, {key(0, true, 0), key(0, false, 0)}},
        PressCase{"meta_cmd_ctrl_c",
                  "c",
                  {"meta", "cmd", "ctrl"},
                  {key(55, true, kCmd), key(59, true, kCmd | kCtrl), key(8, true, kCmd | kCtrl),
                   key(8, false, kCmd | kCtrl), key(59, false, kCmd), key(55, false, 0)}},
        PressCase{"all_four", "Enter", {"ctrl", "option", "shift", "meta"},
                  {key(59, true, kCtrl), key(58, true, kCtrl | kAlt), key(56, true, kCtrl | kAlt | kShift),
                   key(55, true, kCtrl | kAlt | kShift | kCmd), key(36, true, kCtrl | kAlt | kShift | kCmd),
                   key(36, false, kCtrl | kAlt | kShift | kCmd), key(55, false, kCtrl | kAlt | kShift),
                   key(56, false, kCtrl | kAlt), key(58, false, kCtrl), key(59, false, 0)}},
        PressCase{"f13_typed", "F13", {"shift"},
                  {text(true, 'F'), text(false, 'F'), text(true, '1'), text(false, '1'), text(true, '3'),
                   text(false, '3')}},
        PressCase{"cyrillic_typed_without_ctrl", "ё", {"ctrl"}, {text(true, u'ё'), text(false, u'ё')}},
        PressCase{"lower_enter_typed", "enter", {}, [] {
                    // Lowercase "enter" is no named key and is longer than one character, so each
                    // UTF-16 unit is typed as a down and an up.
                    std::vector<KeyEvent> v;
                    for (char16_t c : std::u16string(u"enter")) {
                      v.push_back(text(true, c));
                      v.push_back(text(false, c));
                    }
                    return v;
                  }()},
        PressCase{"enter_space_typed", "Enter ", {}, [] {
                    std::vector<KeyEvent> v;
                    for (char16_t c : std::u16string(u"Enter ")) {
                      v.push_back(text(true, c));
                      v.push_back(text(false, c));
                    }
                    return v;
                  }()},
        PressCase{"single_space", " ", {}, {key(49, true, 0), key(49, false, 0)}},
        PressCase{"capital_modifier_ignored", "x", {"Shift"}, {key(7, true, 0), key(7, false, 0)}},
        PressCase{"empty", "", {"cmd"}, {}},
        PressCase{"emoji_typed", "😀", {}, {text(true, 0xD83D, 0xDE00), text(false, 0xD83D, 0xDE00)}}),
    [](const auto& info) { return info.param.name; });

TEST(Keymap, UnicodeCharEvents) {
  // For values from 0x10000 up, subtracting 0x10000 and splitting into 10-bit halves gives the
  // surrogates: 0x1F600-0x10000=0xF600, so high is 0xD800+0x3D=0xD83D and low is
  // 0xDC00+0x200=0xDE00.
  const std::tuple<char32_t, char16_t, char16_t> cases[] = {{U'a', u'a', 0},
                                                            {0xFFFF, 0xFFFF, 0},
                                                            {0x10000, 0xD800, 0xDC00},
                                                            {0x1F600, 0xD83D, 0xDE00},
                                                            {0x10FFFF, 0xDBFF, 0xDFFF}};
  for (auto [c, hi, lo] : cases) {
    auto [down, up] = unicode_char_events(c);
    EXPECT_EQ(down, text(true, hi, lo)) << static_cast<unsigned>(c);
    EXPECT_EQ(up, text(false, hi, lo));
    EXPECT_EQ(down.key_code, 0);
    EXPECT_EQ(down.flags, 0u);
  }
}

}  // namespace
}  // namespace velorin::input
