// The text rules every writer shares.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "wire/json_writer.hpp"
#include "wire/server_msg.hpp"

namespace velorin::wire {
namespace {

std::string json_quoted(std::string_view s) {
  std::string out;
  detail::append_json_string(out, s);
  return out;
}

TEST(JsonStringWriter, EscapesExactlyTheRequiredCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& [in, out] : std::vector<Case>{
           {"", R"("")"},
           {"plain text", R"("plain text")"},
           {"\"\\", R"("\"\\")"},
           {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
           {std::string("\0\x01\x0b\x0e\x1f", 5), R"("\u0000\u0001\u000b\u000e\u001f")"},
           {"/\x7f", "\"/\x7f\""},                        // solidus and DEL as they are
           {"Привет, мир 😀 €", "\"Привет, мир 😀 €\""},    // UTF-8, never \u escapes
           {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF
       }) {
    EXPECT_EQ(json_quoted(in), out) << in;
  }
}

// Text that is not UTF-8 must not make the writer produce a frame the browser
// cannot take: each bad byte becomes U+FFFD.
TEST(JsonStringWriter, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& [in, out] : std::vector<Case>{
           {"a\xFF"
            "b",
            "\"a" + fffd + "b\""},
           {"\xC0\xAF", "\"" + fffd + fffd + "\""},             // overlong
           {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // surrogate
           {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
           {"\xD0", "\"" + fffd + "\""},  // cut at the end
           {"\xE2\x82", "\"" + fffd + fffd + "\""},
           {"\xD0\x9F\xD0", "\"\xD0\x9F" + fffd + "\""},
       }) {
    EXPECT_EQ(json_quoted(in), out);
  }
}

TEST(ServerMsgWriter, OutputIsCompactValidJsonWithTheTagFirst) {
  using namespace server_msg;
  const std::vector<ServerMsg> all{
      Challenge{"n"},
      AuthOk{{IceServer{{"stun:a b"}, "u s", ""}}},
      AuthFail{"declined"},
      Answer{"v=0\r\n"},
      Pong{},
      Status{"approval"},
      Screens{{{1, 2, true}}, 0},
      Permissions{false, true},
      Video{false, 0},
      Kicked{},
      Error{"x: y"},
  };
  for (const ServerMsg& m : all) {
    const std::string text = encode_server_msg(m);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.rfind(R"({"type":")", 0), 0u);
    EXPECT_EQ(boost::json::serialize(boost::json::parse(text)), text);  // no white space outside strings
  }
}

}  // namespace
}  // namespace velorin::wire
