// The JSON string writer on arbitrary bytes: its output is always valid JSON
// in the exact form Boost.JSON's serializer gives, and UTF-8 text comes back
// from a reader unchanged.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/text.hpp"
#include "wire/server_msg.hpp"
#include "wire_fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velorin::wire;
  if (size > fuzz::kMaxInput) return -1;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text = encode_server_msg(server_msg::Error{input});
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec) fuzz::broken("written text is not JSON");
  if (boost::json::serialize(v) != text) fuzz::broken("written text differs from the canonical form");
  const auto& decoded = v.at("text").as_string();
  if (velorin::text::is_utf8(input) && std::string_view(decoded) != input) fuzz::broken("UTF-8 text changed");
  return 0;
}
