// The text encoding every layer shares: UTF-8 sequences, the encoder, UTF-16
// decoding and the JSON string form.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace {

TEST(BaseUtf8, SequenceLengths) {
  struct Case {
    std::string bytes;
    std::size_t length;
  };
  for (const auto& c : {Case{"a", 1}, Case{"\xC3\xA9", 2}, Case{"\xE2\x82\xAC", 3}, Case{"\xF0\x9F\x98\x80", 4},
                        Case{"", 0}, Case{"\x80", 0}, Case{"\xC0\xAF", 0}, Case{"\xE0\x80\xAF", 0},
                        Case{"\xED\xA0\x80", 0}, Case{"\xF4\x90\x80\x80", 0}, Case{"\xE2\x82", 0}, Case{"\xF5", 0}}) {
    // utf8_sequence gives the byte length of a valid sequence at the start of its input, and 0 for
    // empty input and for each malformed or truncated form listed.
    EXPECT_EQ(base::utf8_sequence(c.bytes), c.length) << testing::PrintToString(c.bytes);
  }
}

TEST(BaseUtf8, EncoderWritesEachLength) {
  for (char32_t c : {U'a', U'é', U'€', U'😀', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out;
    base::append_utf8(out, c);
    // Length from the code point bands; every boundary value must also be read back by
    // utf8_sequence at that length.
    const std::size_t expected = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    ASSERT_EQ(out.size(), expected) << static_cast<unsigned>(c);
    EXPECT_EQ(base::utf8_sequence(out), expected) << static_cast<unsigned>(c);
  }
}

TEST(BaseUtf8, Utf16PairsJoinAndLoneHalvesStay) {
  // A high and low surrogate join into one code point; a lone or reversed half passes through as
  // its own value rather than being dropped.
  EXPECT_EQ(base::decode_utf16(u"a\xD83D\xDE00z"), U"a\U0001F600z");
  EXPECT_EQ(base::decode_utf16(u"\xD83D" u"a"), (std::u32string{0xD83D, U'a'}));
  EXPECT_EQ(base::decode_utf16(u"\xDE00\xD83D"), (std::u32string{0xDE00, 0xD83D}));
  EXPECT_EQ(base::decode_utf16(u""), U"");
}

TEST(BaseUtf8, JsonStrings) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : {Case{"", R"("")"}, Case{"plain", R"("plain")"}, Case{"q\"b\\", R"("q\"b\\")"},
                        Case{"\b\t\n\f\r", R"("\b\t\n\f\r")"}, Case{std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
                        Case{"мир €", "\"мир €\""}, Case{"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
                        Case{"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""}}) {
    // Starting from "x" shows the function appends; 0x7F stays raw, lower control characters are
    // escaped, and each invalid byte becomes one U+FFFD, so a truncated sequence yields two.
    std::string out = "x";
    base::append_json_string(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace
