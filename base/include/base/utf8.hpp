#pragma once
// UTF-8 and the JSON string form, for every layer that writes text. Pure
// functions; any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF), or 0 when it is
// not one (or `s` is empty).
std::size_t utf8_sequence(std::string_view s);

// The scalar values of UTF-16 `units`; a surrogate that is not half of a
// pair stays as it is.
std::u32string decode_utf16(std::u16string_view units);

// Appends the UTF-8 form of the scalar value `c`.
void append_utf8(std::string& out, char32_t c);

// Appends `s` as a JSON string, quotes included: '"' and '\\' escaped, the
// control characters below U+0020 as the short escapes or \u00XX, and every
// byte that does not start well-formed UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view s);

}  // namespace base
