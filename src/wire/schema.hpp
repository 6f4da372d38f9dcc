#pragma once
// How records are described to the generic reader and writer.
//
// Each record type gets a `Schema<T>` specialisation with `fields`, a tuple of
// `Field`s in declaration order; each variant of a tagged message also has its
// wire name in `wire`. The C++ member type decides the JSON type: std::string
// is text, bool a boolean, std::uint8_t/uint32_t/uint64_t unsigned integers of
// that width, double a 64-bit float, std::vector a list, std::optional an
// optional member, and any type with a Schema a nested plain record.
//
//   template <> struct Schema<client_msg::Offer> {
//     static constexpr std::string_view wire = "offer";
//     static constexpr auto fields = std::tuple{required<&client_msg::Offer::sdp>("sdp")};
//   };
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace velorin::wire::detail {

enum class Mark : std::uint8_t {
  required,   // must be given
  optional,   // may be absent or null: reads as none
  defaulted,  // may be absent: keeps the member's default; null is refused
};

template <auto Member>
struct Field {
  std::string_view name;
  Mark mark;
  bool omit_empty = false;  // the writer leaves the member out when it is empty
};

template <class T>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using type = V;
};
template <auto Member>
using member_t = typename MemberOf<decltype(Member)>::type;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <auto M>
constexpr Field<M> required(std::string_view name) {
  static_assert(!is_optional_v<member_t<M>>, "a std::optional member is marked optional");
  return {name, Mark::required};
}
template <auto M>
constexpr Field<M> optional(std::string_view name) {
  static_assert(is_optional_v<member_t<M>>, "an optional member must be a std::optional");
  return {name, Mark::optional};
}
template <auto M>
constexpr Field<M> defaulted(std::string_view name) {
  static_assert(!is_optional_v<member_t<M>>, "a std::optional member is marked optional");
  return {name, Mark::defaulted};
}
// Defaulted to empty, and left out by the writer while empty.
template <auto M>
constexpr Field<M> omitted_when_empty(std::string_view name) {
  return {name, Mark::defaulted, true};
}

template <class T>
struct Schema;

template <class T>
concept Record = requires {
  Schema<T>::fields;
};

template <class T>
concept Message = Record<T> && requires {
  Schema<T>::wire;
};

template <class T>
inline constexpr std::size_t field_count_v = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;

// Every member name of every variant, and the tag member's: what a reader of
// the tagged type must keep from the top-level object.
template <class... Alts>
constexpr auto known_names(std::string_view tag, std::type_identity<std::variant<Alts...>>) {
  std::array<std::string_view, 1 + (field_count_v<Alts> + ... + 0)> names{};
  std::size_t n = 0;
  names[n++] = tag;
  auto add = [&](const auto& fields) { std::apply([&](const auto&... f) { ((names[n++] = f.name), ...); }, fields); };
  (add(Schema<Alts>::fields), ...);
  return names;
}

template <Record T>
constexpr auto known_names() {
  std::array<std::string_view, field_count_v<T>> names{};
  std::size_t n = 0;
  std::apply([&](const auto&... f) { ((names[n++] = f.name), ...); }, Schema<T>::fields);
  return names;
}

}  // namespace velorin::wire::detail
