/*
 * Appends an unsigned value's decimal digits; 2^64−1 has 20 digits, which exactly fills buf.
 */
#include "wire/json_writer.hpp"

#include <charconv>

namespace velorin::wire::detail {

void append_uint(std::string& out, std::uint64_t v) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace velorin::wire::detail
