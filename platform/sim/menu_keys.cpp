// The menu as the terminal shows it: each item that can be chosen carries its
// access key in brackets, so a key keeps meaning the same item whatever else
// is shown or hidden.
#include <cctype>
#include <string_view>

#include "platform/appkit.hpp"
#include "platform/appkit_sim.hpp"

namespace platform::appkit::sim {
namespace {

// The letters of the Russian layout on the keys of the Latin ones, so that a
// person who left the keyboard in Russian still reaches the item.
constexpr std::string_view kLatin = "qwertyuiopasdfghjklzxcvbnm";
constexpr std::u32string_view kRussian = U"йцукенгшщзфывапролдячсмить";

// The Latin lower-case letter a typed key stands for, or the text unchanged.
std::string latin_key(const std::string& typed) {
  if (typed.size() == 1) return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(typed[0]))));
  // One Cyrillic letter is two bytes of UTF-8 (U+0400..U+04FF).
  if (typed.size() == 2 && (static_cast<unsigned char>(typed[0]) & 0xE0) == 0xC0) {
    char32_t c = (static_cast<char32_t>(typed[0] & 0x1F) << 6) | static_cast<char32_t>(typed[1] & 0x3F);
    if (c >= U'А' && c <= U'Я') c += U'а' - U'А';
    if (auto at = kRussian.find(c); at != std::u32string_view::npos) return std::string(1, kLatin[at]);
  }
  return typed;
}

template <typename Fn>
void for_each_shown(Fn&& fn) {
  for (auto& item : status_items()) {
    if (!item->menu()) continue;
    for (auto& mi : item->menu()->items())
      if (!mi->hidden()) fn(*mi);
  }
}

bool choosable(const MenuItem& mi) {
  return !mi.is_separator() && mi.enabled() && mi.has_action() && !mi.access_key().empty();
}

}  // namespace

std::string render_menu() {
  if (status_items().empty()) return {};
  std::string out = "\n── Строка меню Velorin ──\n";
  for_each_shown([&](const MenuItem& mi) {
    if (mi.is_separator())
      out += "    ────────\n";
    else if (choosable(mi))
      out += " [" + mi.access_key() + "] " + mi.title() + "\n";
    else
      out += "    " + mi.title() + "\n";
  });
  out += "(введите букву пункта и Enter)\n";
  return out;
}

bool choose_menu_key(const std::string& key) {
  const std::string wanted = latin_key(key);
  const MenuItem* chosen = nullptr;
  for_each_shown([&](const MenuItem& mi) {
    if (chosen == nullptr && choosable(mi) && mi.access_key() == wanted) chosen = &mi;
  });
  if (chosen == nullptr) return false;
  chosen->perform();
  return true;
}

std::string last_menu_key() {
  std::string key;
  for_each_shown([&](const MenuItem& mi) {
    if (choosable(mi)) key = mi.access_key();
  });
  return key;
}

}  // namespace platform::appkit::sim
