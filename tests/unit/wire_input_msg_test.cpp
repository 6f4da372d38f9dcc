// Input events read from the data channels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "wire/input_msg.hpp"
#include "wire_cases.hpp"

namespace velorin::wire {
namespace {

using namespace msg;
using testing::check_rows;
using testing::Refused;
using Rows = std::vector<testing::Row<Msg>>;

// Gives check_rows a string overload; parse_input_msg also takes a byte span, which the UTF-8 test
// uses.
Result<Msg> parse(const std::string& text) { return parse_input_msg(std::string_view(text)); }

TEST(InputMsgReader, EveryVariant) {
  // Member order in object form is free. mods may be left out, which reads as an empty list.
  check_rows(parse, Rows{
                        {R"({"t":"m","x":0.4183,"y":0.7306})", Move{0.4183, 0.7306}},
                        {R"({"x":0.5,"y":0.5,"t":"m"})", Move{0.5, 0.5}},
                        {R"({"t":"d","b":0,"x":0.4183,"y":0.7306})", Down{0, 0.4183, 0.7306}},
                        {R"({"t":"u","b":1,"x":0,"y":1})", Up{1, 0, 1}},
                        {R"({"t":"w","dx":0,"dy":-120})", Wheel{0, -120}},
                        {R"({"t":"txt","s":"abc"})", Text{"abc"}},
                        {R"({"t":"txt","s":""})", Text{""}},
                        {R"({"t":"key","k":"c","mods":["cmd"]})", Key{"c", {"cmd"}}},
                        {R"({"t":"key","k":"Backspace"})", Key{"Backspace", {}}},
                        {R"({"t":"key","k":"a","mods":[]})", Key{"a", {}}},
                        {R"({"t":"key","k":"a","mods":["shift","alt","ctrl","cmd"]})",
                         Key{"a", {"shift", "alt", "ctrl", "cmd"}}},
                    });
}

TEST(InputMsgReader, ArrayFormPutsTheButtonFirst) {
  // In array form the button precedes the coordinates in Down, and mods is an optional third
  // element of Key.
  check_rows(parse, Rows{
                        {R"(["d",1,0.5,0.5])", Down{1, 0.5, 0.5}},
                        {R"(["m",0.5,0.25])", Move{0.5, 0.25}},
                        {R"(["m",0.5])", Refused{"too few array elements: member \"y\" missing"}},
                        {R"(["key","a"])", Key{"a", {}}},
                        {R"(["key","a",["cmd"]])", Key{"a", {"cmd"}}},
                        {R"(["key","a",null])", Refused{"member \"mods\": expected an array, got null"}},
                        {R"(["txt","x",1])", Refused{"too many array elements for \"txt\""}},
                    });
}

TEST(InputMsgReader, NumbersFillFloatsButNotButtons) {
  // Any JSON number fills a float member, with no range check. 9007199254740993 is 2^53+1, which
  // no double holds, so it becomes 9007199254740992. 1e-400 becomes 0. A button takes only an
  // integer from 0 to 255, so 256, 1.0 and -1 are refused.
  check_rows(parse,
             Rows{
                 {R"({"t":"m","x":1,"y":0})", Move{1, 0}},
                 {R"({"t":"m","x":2.5,"y":-1})", Move{2.5, -1}},  // clamping is the injector's business
                 {R"({"t":"w","dx":0,"dy":99999})", Wheel{0, 99999}},
                 {R"({"t":"w","dx":-1e300,"dy":1e-400})", Wheel{-1e300, 0}},
                 {R"({"t":"m","x":9007199254740993,"y":18446744073709551616})",
                  Move{9007199254740992.0, 18446744073709551616.0}},
                 {R"({"t":"m","x":0.1,"y":123456789012345678901234567890})", Move{0.1, 1.2345678901234568e29}},
                 {R"({"t":"d","b":2,"x":0,"y":0})", Down{2, 0, 0}},
                 {R"({"t":"d","b":255,"x":0,"y":0})", Down{255, 0, 0}},
                 {R"({"t":"d","b":256,"x":0,"y":0})",
                  Refused{"member \"b\": integer out of range for an unsigned 8-bit integer"}},
                 {R"({"t":"d","b":1.0,"x":0,"y":0})", Refused{"member \"b\": expected an unsigned 8-bit integer"}},
                 {R"({"t":"d","b":-1,"x":0,"y":0})", Refused{"member \"b\""}},
                 {R"({"t":"m","x":null,"y":0})", Refused{"member \"x\": expected a number, got null"}},
                 {R"({"t":"m","x":"0.5","y":0})", Refused{"member \"x\": expected a number, got a string"}},
                 {R"({"t":"m","x":1e400,"y":0})", Refused{"number too large"}},
             });
  // -0 stays a negative zero where a float is wanted.
  auto r = parse_input_msg(R"({"t":"m","x":-0,"y":-0.0})");
  // Unlike the unsigned screen index, where -0 is refused, a float member accepts -0 and keeps its
  // sign.
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::signbit(std::get<Move>(*r).x));
  EXPECT_TRUE(std::signbit(std::get<Move>(*r).y));
}

TEST(InputMsgReader, Refusals) {
  // The tag member here is "t", so a payload tagged "type" counts as having no tag.
  check_rows(parse,
             Rows{
                 {R"({"t":"M","x":0,"y":0})", Refused{"tag member \"t\": unknown value \"M\""}},
                 {R"({"type":"m","x":0,"y":0})", Refused{"tag member \"t\" missing"}},
                 {R"({"t":"m","y":0})", Refused{"member \"x\" missing"}},
                 {R"({"t":"d","x":0,"y":0})", Refused{"member \"b\" missing"}},
                 {R"({"t":"w","dx":0})", Refused{"member \"dy\" missing"}},
                 {R"({"t":"txt"})", Refused{"member \"s\" missing"}},
                 {R"({"t":"key","mods":[]})", Refused{"member \"k\" missing"}},
                 {R"({"t":"key","k":"a","mods":null})", Refused{"member \"mods\": expected an array, got null"}},
                 {R"({"t":"key","k":"a","mods":"cmd"})", Refused{"member \"mods\": expected an array, got a string"}},
                 {R"({"t":"key","k":"a","mods":["cmd",1]})", Refused{"member \"mods\": element 1: expected a string"}},
                 {R"({"t":"m","x":0,"y":0,"x":0})", Refused{"member \"x\" repeated"}},
             });
}

TEST(InputMsgReader, BytesMustBeUtf8) {
  // The text value is the two bytes C3 A9, at indices 16 and 17.
  const std::vector<std::uint8_t> good{'{', '"', 't', '"', ':', '"', 't',  'x',  't', '"',
                                       ',', '"', 's', '"', ':', '"', 0xC3, 0xA9, '"', '}'};
  auto r = parse_input_msg(std::span<const std::uint8_t>(good));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(std::get<Text>(*r).text, "\xC3\xA9");
  std::vector<std::uint8_t> bad = good;
  // Replacing the continuation byte at index 17 leaves a lead byte with nothing to continue it, so
  // the same payload must now be refused.
  bad[17] = 0x28;  // C3 28: a lead byte without its continuation
  EXPECT_FALSE(parse_input_msg(std::span<const std::uint8_t>(bad)));
}

}  // namespace
}  // namespace velorin::wire
