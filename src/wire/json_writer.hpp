#pragma once
// The generic writer: compact JSON for records described by `Schema`, members
// in declaration order, the tag member first for tagged messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "wire/schema.hpp"

namespace velorin::wire::detail {

// `s` as a JSON string; bytes that are not well-formed UTF-8 become U+FFFD,
// so the result is always valid JSON and valid UTF-8 (a WebSocket text frame
// must be).
using base::append_json_string;
void append_uint(std::string& out, std::uint64_t v);

template <class T>
void append_value(std::string& out, const T& v);

template <Record T>
void append_members(std::string& out, const T& record, bool first) {
  if constexpr (field_count_v<T> != 0) {
    std::apply(
        [&](const auto&... field) {
          auto one = [&]<auto M>(const Field<M>& f) {
            const auto& value = record.*M;
            if constexpr (requires { value.empty(); }) {
              if (f.omit_empty && value.empty()) return;
            }
            if (!first) out += ',';
            first = false;
            out += '"';
            out += f.name;  // member names are plain ASCII constants
            out += "\":";
            append_value(out, value);
          };
          (one(field), ...);
        },
        Schema<T>::fields);
  }
}

template <class T>
void append_value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    append_json_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_unsigned_v<T>) {
    append_uint(out, v);
  } else if constexpr (is_optional_v<T>) {
    if (v) {
      append_value(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (requires {
                         typename T::value_type;
                         v.begin();
                       }) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      append_value(out, e);
    }
    out += ']';
  } else {
    static_assert(Record<T>, "no JSON form for this member type");
    out += '{';
    append_members(out, v, true);
    out += '}';
  }
}

// `{"<tag>":"<wire name>",...members}` for the variant that `msg` holds.
template <class... Alts>
std::string encode_tagged(std::string_view tag, const std::variant<Alts...>& msg) {
  std::string out;
  std::visit(
      [&]<class A>(const A& alt) {
        out += "{\"";
        out += tag;
        out += "\":\"";
        out += Schema<A>::wire;
        out += '"';
        append_members(out, alt, false);
        out += '}';
      },
      msg);
  return out;
}

// A plain record with one member per line, indented by two spaces, and no
// line end after the closing brace.
template <Record T>
std::string encode_indented(const T& record) {
  std::string out = "{";
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        auto one = [&]<auto M>(const Field<M>& f) {
          out += first ? "\n  \"" : ",\n  \"";
          first = false;
          out += f.name;
          out += "\": ";
          append_value(out, record.*M);
        };
        (one(field), ...);
      },
      Schema<T>::fields);
  out += "\n}";
  return out;
}

}  // namespace velorin::wire::detail
