/*
 * Names the kind of a tape token for "expected X, got Y" faults; object keys count as strings, and
 * negative integers are named apart from other integers.
 */
#include "wire/record_reader.hpp"

namespace velorin::wire::detail {

const char* describe(const Token& t) {
  switch (t.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "a boolean";
    case Kind::string:
    case Kind::key:
      return "a string";
    case Kind::integer:
      return t.range == IntRange::negative ? "a negative integer" : "an integer";
    case Kind::floating:
      return "a floating-point number";
    case Kind::array:
      return "an array";
    case Kind::object:
      return "an object";
  }
  // Reached only for a kind outside the listed cases.
  return "a value";
}

}  // namespace velorin::wire::detail
