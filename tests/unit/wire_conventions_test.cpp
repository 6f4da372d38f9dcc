// The reading rules every message shares, shown through the signalling reader
// (and the others where a rule depends on the reader).
#include <gtest/gtest.h>

#include "wire/client_msg.hpp"
#include "wire/device.hpp"
#include "wire/input_msg.hpp"
#include "wire_cases.hpp"

namespace velorin::wire {
namespace {

using namespace client_msg;
using testing::check_rows;
using testing::nested_arrays;
using testing::Refused;
using Rows = std::vector<testing::Row<ClientMsg>>;

// A payload is exactly one JSON value with only space, tab, CR or LF around it. In the third row,
// {"type":"ping"} takes bytes 0 to 14 and the space is byte 15, so the x is reported at byte 16.
// Form feed, NUL and a leading C2 A0 are not JSON white space. After the value they count as extra
// characters; before it, the C2 A0 makes the text malformed. Empty or all-white-space input gets
// its own "empty payload" fault.
TEST(WireConventions, OneValueWithJsonWhiteSpaceAround) {
  check_rows(parse_client_msg,
             Rows{
                 {R"({"type":"ping"})", Ping{}},
                 {" \t\r\n{\"type\":\"ping\"}  \r\n", Ping{}},
                 {R"({"type":"ping"} x)", Refused{"characters after the JSON value at byte 16"}},
                 {R"({"type":"ping"}{"type":"ping"})", Refused{"characters after the JSON value"}},
                 {R"(["ping"] ["ping"])", Refused{"characters after the JSON value"}},
                 {"{\"type\":\"ping\"}\f", Refused{"characters after the JSON value"}},
                 {std::string("{\"type\":\"ping\"}\0", 16), Refused{"characters after the JSON value"}},
                 {"\xC2\xA0{\"type\":\"ping\"}", Refused{"malformed JSON"}},
                 {"", Refused{"empty payload"}},
                 {" \r\n\t", Refused{"empty payload"}},
                 {R"({"type":"ping")", Refused{"malformed JSON"}},
             });
}

// Comments, trailing commas, single quotes, bare names, non-JSON literals, leading zeros, a
// leading plus or dot, raw tabs or newlines in strings and unknown escapes are all refused. A //
// comment after the value is reported as extra characters because the value has already ended.
TEST(WireConventions, StrictSyntaxOnly) {
  check_rows(parse_client_msg,
             Rows{
                 {R"({"type":"ping"/* c */})", Refused{"malformed JSON"}},
                 {"{\"type\":\"ping\"}// c", Refused{"characters after"}},
                 {R"({"type":"ping",})", Refused{"malformed JSON"}},
                 {R"(["ping",])", Refused{"malformed JSON"}},
                 {R"({'type':'ping'})", Refused{"malformed JSON"}},
                 {R"({type:"ping"})", Refused{"malformed JSON"}},
                 {R"({"type":"ping","x":undefined})", Refused{"malformed JSON"}},
                 {R"({"type":"ping","x":True})", Refused{"malformed JSON"}},
                 {R"({"type":"screen","index":02})", Refused{"malformed JSON"}},
                 {R"({"type":"ping","x":NaN})", Refused{"malformed JSON"}},
                 {R"({"type":"ping","x":-Infinity})", Refused{"malformed JSON"}},
                 {R"({"type":"ping","x":+1})", Refused{"malformed JSON"}},
                 {R"({"type":"ping","x":.5})", Refused{"malformed JSON"}},
                 {"{\"type\":\"offer\",\"sdp\":\"a\tb\"}", Refused{"malformed JSON"}},
                 {"{\"type\":\"ping\",\"x\":\"a\nb\"}", Refused{"malformed JSON"}},  // raw control, ignored member
                 {R"({"type":"offer","sdp":"a\x"})", Refused{"malformed JSON"}},
             });
}

// Invalid UTF-8 is refused wherever it appears, including a member that would be ignored and a
// member name.
TEST(WireConventions, TextIsUtf8) {
  check_rows(
      parse_client_msg,
      Rows{
          {"{\"type\":\"offer\",\"sdp\":\"\xD0\x9F\xD1\x80\xD0\xB8\xF0\x9F\x98\x80\"}", Offer{"При😀"}},
          {"{\"type\":\"offer\",\"sdp\":\"\xFF\"}", Refused{"malformed JSON"}},
          {"{\"type\":\"offer\",\"sdp\":\"\xC0\xAF\"}", Refused{"malformed JSON"}},      // overlong "/"
          {"{\"type\":\"offer\",\"sdp\":\"\xED\xA0\x80\"}", Refused{"malformed JSON"}},  // encoded surrogate
          {"{\"type\":\"offer\",\"sdp\":\"\xD0\"}", Refused{"malformed JSON"}},          // cut sequence
          {"{\"type\":\"ping\",\"x\":\"\xFE\"}", Refused{"malformed JSON"}},             // in an ignored member
          {"{\"type\":\"ping\",\"\xF5\x80\x80\x80\":1}", Refused{"malformed JSON"}},     // beyond U+10FFFF, in a name
      });
}

TEST(WireConventions, EscapesAreDecodedBeforeComparing) {
  check_rows(parse_client_msg,
             Rows{
                 {R"({"typ\u0065":"ping"})", Ping{}},
                 {R"({"type":"p\u0069ng"})", Ping{}},
                 {R"(["\u0070ing"])", Ping{}},
                 {R"({"type":"offer","sdp":"a\u00e9\r\n\/\"\\\b\f\t"})", Offer{"a\xC3\xA9\r\n/\"\\\b\f\t"}},
                 {R"({"type":"offer","sdp":"\ud83d\ude00\u0000"})", Offer{std::string("\xF0\x9F\x98\x80\0", 5)}},
                 {R"({"type":"offer","sdp":"a","s\u0064p":"b"})", Refused{"member \"sdp\" repeated"}},
                 {R"({"type":"ping","t\u0079pe":"ping"})", Refused{"tag member \"type\" repeated"}},
                 {R"({"type":"offer","sdp":"\ud800"})", Refused{"malformed JSON"}},
                 {R"({"type":"offer","sdp":"\udc00"})", Refused{"malformed JSON"}},
                 {R"({"type":"offer","sdp":"\ud800\u0041"})", Refused{"malformed JSON"}},
                 {R"({"type":"offer","sdp":"\ud800x"})", Refused{"malformed JSON"}},
                 {R"({"type":"offer","sdp":"\ude00\ud83d"})", Refused{"malformed JSON"}},
                 {R"({"type":"ping","x":"\udfff"})", Refused{"malformed JSON"}},  // ignored members too
                 {R"({"type":"ping","\ud800":1})", Refused{"malformed JSON"}},
             });
}

TEST(WireConventions, NestingLimitCountsTheOutermostValue) {
  // The outer object is level 1, so 126 arrays inside make 127 levels.
  const auto deep = [](int arrays) { return "{\"type\":\"ping\",\"x\":" + nested_arrays(arrays) + "}"; };
  // The array-form row has the outer array plus 127 nested ones, 128 levels. The unclosed
  // 500-level row is refused for depth rather than as malformed, so depth is checked before the
  // end of the text is reached.
  check_rows(parse_client_msg,
             Rows{
                 {deep(126), Ping{}},
                 {deep(127), Refused{"nesting deeper than 127 levels"}},
                 {"[\"ping\"," + nested_arrays(127) + "]", Refused{"nesting deeper than 127 levels"}},
                 {"{\"type\":\"ping\",\"x\":" + nested_arrays(500), Refused{"nesting deeper than 127 levels"}},
             });
  // The same limit for the other readers, the device file included.
  EXPECT_TRUE(parse_input_msg("{\"t\":\"txt\",\"s\":\"\",\"z\":" + nested_arrays(126) + "}"));
  // Here too the outer object plus 127 arrays is 128 levels, one past the limit.
  EXPECT_FALSE(parse_input_msg("{\"t\":\"txt\",\"s\":\"\",\"z\":" + nested_arrays(127) + "}"));
  EXPECT_TRUE(parse_device("{\"id\":\"i\",\"secret\":\"s\",\"z\":" + nested_arrays(126) + "}"));
  EXPECT_FALSE(parse_device("{\"id\":\"i\",\"secret\":\"s\",\"z\":" + nested_arrays(127) + "}"));
}

// An unsigned member takes only plain digits. Any fraction or exponent, even 2.0 or 1E3, counts as
// floating-point, and so does -0. A negative number is reported as negative whatever its size.
// 18446744073709551615 is the largest value that fits in 64 bits; one more is out of range. bps
// has the same rule at 4294967295. Any number, even in an ignored member, must be finite as a
// double. 1.7976931348623159e308 rounds to infinity and is refused, while 1e-400 underflows and is
// accepted. A 1 followed by 300 zeros fits, one followed by 400 does not.
TEST(WireConventions, IntegersFloatsAndRanges) {
  check_rows(
      parse_client_msg,
      Rows{
          {R"({"type":"screen","index":2})", Screen{2}},
          {R"({"type":"screen","index":0})", Screen{0}},
          {R"({"type":"screen","index":18446744073709551615})", Screen{18446744073709551615u}},
          {R"({"type":"screen","index":18446744073709551616})", Refused{"member \"index\": integer out of range"}},
          {R"({"type":"screen","index":2.0})",
           Refused{"member \"index\": expected an unsigned 64-bit integer, got a floating-point number"}},
          {R"({"type":"screen","index":2e0})", Refused{"got a floating-point number"}},
          {R"({"type":"screen","index":1E3})", Refused{"got a floating-point number"}},
          {R"({"type":"screen","index":-0})", Refused{"got a floating-point number"}},
          {R"({"type":"screen","index":-1})", Refused{"got a negative integer"}},
          {R"({"type":"screen","index":-99999999999999999999})", Refused{"got a negative integer"}},
          {R"({"type":"screen","index":"2"})", Refused{"got a string"}},
          {R"({"type":"screen","index":true})", Refused{"got a boolean"}},
          {R"({"type":"bitrate","bps":4294967295})", Bitrate{4294967295u}},
          {R"({"type":"bitrate","bps":4294967296})",
           Refused{"member \"bps\": integer out of range for an unsigned 32-bit"}},
          {R"({"type":"ping","x":1e400})", Refused{"number too large for a 64-bit float"}},
          {R"({"type":"ping","x":[-1e400]})", Refused{"number too large for a 64-bit float"}},
          {R"({"type":"ping","x":1.7976931348623159e308})", Refused{"number too large"}},  // rounds to infinity
          {"{\"type\":\"ping\",\"x\":1" + std::string(400, '0') + "}", Refused{"number too large"}},
          {R"({"type":"ping","x":1.7976931348623157e308,"y":1e-400,"z":-0})", Ping{}},
          {"{\"type\":\"ping\",\"x\":1" + std::string(300, '0') + "}", Ping{}},
      });
}

// The tag may sit anywhere among the members. It must appear exactly once, even a repeat with the
// same value is refused, and it must be a string that matches a known value exactly, with case and
// spaces counting. The whole payload must be an object or an array.
TEST(WireConventions, TagInObjectForm) {
  check_rows(parse_client_msg,
             Rows{
                 {R"({"sdp":"v=0","type":"offer"})", Offer{"v=0"}},
                 {R"({"x":1,"type":"ping","y":2})", Ping{}},
                 {R"({"kind":"ping"})", Refused{"tag member \"type\" missing"}},
                 {R"({})", Refused{"tag member \"type\" missing"}},
                 {R"({"type":"ping","type":"ping"})", Refused{"tag member \"type\" repeated"}},
                 {R"({"type":"ping","type":"offer","sdp":""})", Refused{"tag member \"type\" repeated"}},
                 {R"({"type":5})", Refused{"tag member \"type\": expected a string, got an integer"}},
                 {R"({"type":null})", Refused{"tag member \"type\": expected a string, got null"}},
                 {R"({"type":["ping"]})", Refused{"tag member \"type\": expected a string, got an array"}},
                 {R"({"type":"Ping"})", Refused{"tag member \"type\": unknown value \"Ping\""}},
                 {R"({"type":"pong"})", Refused{"unknown value \"pong\""}},
                 {R"({"type":"answer","sdp":"v=0"})", Refused{"unknown value \"answer\""}},
                 {R"({"type":""})", Refused{"unknown value \"\""}},
                 {R"({"type":"ping "})", Refused{"unknown value"}},
                 {R"("ping")", Refused{"expected an object or an array, got a string"}},
                 {R"(7)", Refused{"expected an object or an array, got an integer"}},
                 {R"(null)", Refused{"expected an object or an array, got null"}},
                 {R"(true)", Refused{"expected an object or an array, got a boolean"}},
             });
}

// In array form the first element is the tag and the rest fill the members in order; elements left
// over or missing are refused by name.
TEST(WireConventions, ArrayForm) {
  check_rows(parse_client_msg, Rows{
                                   {R"(["offer","v=0"])", Offer{"v=0"}},
                                   {R"(["ping"])", Ping{}},
                                   {R"(["screen",3])", Screen{3}},
                                   {R"(["ping",0])", Refused{"too many array elements for \"ping\""}},
                                   {R"(["offer","v=0",1])", Refused{"too many array elements for \"offer\""}},
                                   {R"(["offer"])", Refused{"too few array elements: member \"sdp\" missing"}},
                                   {R"([])", Refused{"empty array"}},
                                   {R"([5])", Refused{"expected a string, got an integer"}},
                                   {R"([["ping"]])", Refused{"expected a string, got an array"}},
                                   {R"(["Ping"])", Refused{"unknown value \"Ping\""}},
                                   {R"(["offer",null])", Refused{"member \"sdp\": expected a string, got null"}},
                               });
}

// Unknown members are skipped and may repeat, including the members of another variant. A known
// member may not repeat, even with the same value. A null password still reads as a default Auth,
// while a null sdp is refused.
TEST(WireConventions, MembersInObjectForm) {
  check_rows(parse_client_msg,
             Rows{
                 {R"({"type":"ping","x":{"y":[1,2,{}]}})", Ping{}},
                 {R"({"type":"ping","x":1,"x":"again"})", Ping{}},  // unknown names may repeat
                 {R"({"type":"ping","sdp":1,"sdp":2})", Ping{}},    // another variant's member is unknown here
                 {R"({"type":"offer","sdp":"v","index":1,"index":2})", Offer{"v"}},
                 {R"({"type":"offer","sdp":"a","sdp":"a"})", Refused{"member \"sdp\" repeated"}},
                 {R"({"type":"offer"})", Refused{"member \"sdp\" missing"}},
                 {R"({"type":"offer","sdp":null})", Refused{"member \"sdp\": expected a string, got null"}},
                 {R"({"type":"offer","sdp":5})", Refused{"member \"sdp\": expected a string, got an integer"}},
                 {R"({"type":"auth","password":null})", Auth{}},
             });
}

}  // namespace
}  // namespace velorin::wire
