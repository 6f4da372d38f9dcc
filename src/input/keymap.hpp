#pragma once
// The browser's key names and modifier names turned into the Mac's virtual
// key codes and event flags. Pure functions: they say which keyboard events a
// key press is made of; posting them is the caller's affair.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velorin::input {

// The most characters one message types, whether a text or a key name the
// table does not know; the rest is ignored.
inline constexpr std::size_t kMaxTypedScalars = 2000;

// A named key ("Enter", "ArrowLeft", "F5", " "), matched exactly.
std::optional<std::uint16_t> named_key_code(std::string_view key);
// A one-character key of the US layout table; ASCII capitals count as lower
// case.
std::optional<std::uint16_t> char_key_code(char32_t c);
// A named key, else a key text of exactly one character from the table.
std::optional<std::uint16_t> key_code(std::string_view key);

struct ModifierKey {
  std::uint16_t key_code = 0;
  std::uint64_t mask = 0;
  bool operator==(const ModifierKey&) const = default;
};
// "cmd"/"meta", "alt"/"opt"/"option", "ctrl"/"control", "shift"; exact, lower case.
std::optional<ModifierKey> modifier_by_name(std::string_view name);
// The known modifiers among `names`, each once, in order of first occurrence.
std::vector<ModifierKey> modifier_list(std::span<const std::string> names);

// One keyboard event to post: key code, down or up, its flags, and the text it
// carries (empty: the key's own meaning).
struct KeyEvent {
  std::uint16_t key_code = 0;
  bool down = false;
  std::uint64_t flags = 0;
  std::array<char16_t, 2> units{};
  std::uint8_t unit_count = 0;

  std::span<const char16_t> text() const { return {units.data(), unit_count}; }
  bool operator==(const KeyEvent&) const = default;
};

// The key-down and key-up that type one character whatever the keyboard
// layout: key code 0, no flags, the character's UTF-16 units (one, or a
// surrogate pair above U+FFFF).
std::array<KeyEvent, 2> unicode_char_events(char32_t c);

// The events of one "key" message: with a known key, the modifiers go down in
// order (each adding its mask), the key goes down and up with all masks, and
// the modifiers come up in reverse order (each without its own mask). An
// unknown key is typed as text instead, its first kMaxTypedScalars characters,
// without modifiers. An empty key gives nothing.
std::vector<KeyEvent> key_press_events(std::string_view key, std::span<const std::string> mods);

}  // namespace velorin::input
