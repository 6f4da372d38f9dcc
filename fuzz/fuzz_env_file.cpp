// libFuzzer target: the env-file reader on any bytes. Whatever the text,
// every entry must be one the environment can hold (a key without "=" or
// NUL, trimmed; a value without NUL), and a text that is not UTF-8 must be
// found out, with a line number inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"
#include "util/text.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bad = velorin::config::first_line_not_utf8(text);
  check(bad.has_value() != velorin::text::is_utf8(text));
  if (bad) {
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    check(*bad >= 1 && *bad <= lines);
    return 0;
  }
  for (const auto& e : velorin::config::parse_env_text(text)) {
    check(!e.key.empty());
    check(e.key.find('=') == std::string::npos && e.key.find('\0') == std::string::npos);
    check(e.value.find('\0') == std::string::npos && e.value.find('\n') == std::string::npos);
    check(velorin::text::trim(e.key) == e.key);
    check(e.key.front() != '#');
  }
  return 0;
}
