// device.json: the reader, the exact text form and the trip through both.
#include <gtest/gtest.h>

#include "wire/device.hpp"
#include "wire_cases.hpp"

namespace velorin::wire {
namespace {

using testing::check_rows;
using testing::Refused;
using Rows = std::vector<testing::Row<Device>>;

// A 64-character lowercase hex value, used where a row needs a secret of full length.
const std::string kSecret = "9f8f60264a92a01d2fe69c38d4d41e0760795e47a187fcc9762d21e1f6ef75f2";

TEST(DeviceReader, ObjectAndArrayForms) {
  // link_offered is false when it is absent, or when the array form has only two elements. Unlike
  // the signalling reader, this one accepts 1e400 inside an ignored member, as the row below
  // shows; it still refuses a lone surrogate there.
  check_rows(parse_device,
             Rows{
                 {R"({"secret":"s","id":"i"})", Device{"i", "s", false}},
                 {"{\n  \"id\": \"AbCdEfGhIj\",\n  \"secret\": \"" + kSecret + "\",\n  \"link_offered\": true\n}\n",
                  Device{"AbCdEfGhIj", kSecret, true}},
                 {R"({"id":"","secret":"","link_offered":false,"later":{"x":[1e400]}})", Device{"", "", false}},
                 {R"(["i","s"])", Device{"i", "s", false}},
                 {R"(["i","s",true])", Device{"i", "s", true}},
                 {R"(["i"])", Refused{"too few array elements: member \"secret\" missing"}},
                 {R"(["i","s",true,1])", Refused{"too many array elements"}},
                 {R"([])", Refused{"too few array elements: member \"id\" missing"}},
                 {R"({"id":"i","secret":"s","link_offered":null})",
                  Refused{"member \"link_offered\": expected true or false, got null"}},
                 {R"({"id":"i","secret":"s","link_offered":1})", Refused{"member \"link_offered\""}},
                 {R"({"id":"i"})", Refused{"member \"secret\" missing"}},
                 {R"({"id":null,"secret":"s"})", Refused{"member \"id\": expected a string, got null"}},
                 {R"({"id":"i","secret":"s","id":"j"})", Refused{"member \"id\" repeated"}},
                 {R"({"id":"i","secret":"s"}{"id":"i","secret":"s"})", Refused{"characters after the JSON value"}},
                 {R"({"id":"i","secret":"s"} x)", Refused{"characters after the JSON value"}},
                 {R"({"id":"i","secret":"s","x":1e400})", Device{"i", "s", false}},  // ignored: syntax and nesting only
                 {R"({"id":"i","secret":"s","x":"\ud800"})", Refused{"malformed JSON"}},
                 {R"({"id":"i","secret":"s",})", Refused{"malformed JSON"}},
                 {"", Refused{"empty payload"}},
                 {"\n", Refused{"empty payload"}},
                 {R"("i")", Refused{"expected an object or an array, got a string"}},
                 {"null", Refused{"got null"}},
                 {"42", Refused{"got an integer"}},
             });
}

TEST(DeviceWriter, TextForm) {
  // The writer puts one member per line with two-space indents, in the order id, secret,
  // link_offered, and ends with no newline after the brace.
  const std::string text = encode_device(Device{"AbCdEfGhIj", kSecret, false});
  EXPECT_EQ(text, "{\n  \"id\": \"AbCdEfGhIj\",\n  \"secret\": \"" + kSecret + "\",\n  \"link_offered\": false\n}");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);  // five lines
  EXPECT_EQ(encode_device(Device{"a\"b", "c\\d\n", true}),
            "{\n  \"id\": \"a\\\"b\",\n  \"secret\": \"c\\\\d\\n\",\n  \"link_offered\": true\n}");
}

TEST(DeviceRoundTrip, WrittenFileReadsBack) {
  for (const Device& d :
       {Device{"AbCdEfGhIj", kSecret, false}, Device{"", "", true}, Device{"идентификатор\t\x01", "\"\\/", true}}) {
    // The values include non-ASCII text, a tab, a 0x01 control byte, a quote, a backslash and a
    // slash, so every escape the writer makes must read back to the same bytes.
    auto r = parse_device(encode_device(d));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, d);
    r = parse_device(encode_device(d) + "\n");  // a trailing line end is fine
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, d);
  }
}

}  // namespace
}  // namespace velorin::wire
