#pragma once
// Small text helpers shared by the modules: UTF-8 checks and decoding, trimming
// by Unicode white space, counting scalar values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace velorin::text {

bool is_utf8(std::string_view s);
// Decodes one scalar value at `pos` of valid UTF-8 and advances `pos`.
char32_t next_scalar(std::string_view s, std::size_t& pos);
using base::append_utf8;
// Invalid sequences become U+FFFD, as a lossy decoder does.
std::string lossy_utf8(std::string_view s);
std::size_t count_scalars(std::string_view utf8);
bool is_unicode_space(char32_t c);
// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim(std::string_view utf8);
// The pieces between commas, each trimmed; empty pieces stay.
std::vector<std::string> split_trimmed(std::string_view s);
// A label fit to show on one line: decoded lossily, every run of control
// characters, line and paragraph separators and bidirectional formatting
// marks turned into one space, trimmed, and cut to at most `max_scalars`
// scalar values (the last of them "…" when cut).
std::string one_line(std::string_view s, std::size_t max_scalars);
// Replaces the first occurrence of `from` by `to`.
std::string replace_first(std::string_view s, std::string_view from, std::string_view to);

}  // namespace velorin::text
