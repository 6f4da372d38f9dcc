#pragma once
// Second stage of the strict readers: turns a tape into records described by
// `Schema`, checking presence, repetition, type and range of every member.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "wire/json_tape.hpp"
#include "wire/schema.hpp"

namespace velorin::wire::detail {

// What a value is, for "expected X, got Y".
const char* describe(const Token& t);

template <class T>
constexpr const char* expected_name() {
  if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else if constexpr (std::is_same_v<T, bool>)
    return "true or false";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "an unsigned 8-bit integer";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "an unsigned 32-bit integer";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "an unsigned 64-bit integer";
  else if constexpr (std::is_same_v<T, double>)
    return "a number";
  else if constexpr (Record<T>)
    return "an object or an array";
  else
    return "an array";
}

class RecordReader {
 public:
  explicit RecordReader(const Tape& tape) : tape_(tape) {}

  // The fault of the last failed read, naming the member where there is one.
  std::string fault;

  template <class T>
  bool read_value(std::uint32_t i, T& out) {
    const Token& t = tape_[i];
    if constexpr (is_optional_v<T>) {
      if (t.kind == Kind::null) {
        out.reset();
        return true;
      }
      return read_value(i, out.emplace());
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (t.kind != Kind::string) return wrong_type<T>(t);
      out.assign(t.text());
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (t.kind != Kind::boolean) return wrong_type<T>(t);
      out = t.flag;
      return true;
    } else if constexpr (std::is_unsigned_v<T>) {
      if (t.kind != Kind::integer || t.range == IntRange::negative) return wrong_type<T>(t);
      if (t.range != IntRange::unsigned_fits || t.num.u > std::numeric_limits<T>::max()) {
        fault = fmt::format("integer out of range for {}", expected_name<T>());
        return false;
      }
      out = static_cast<T>(t.num.u);
      return true;
    } else if constexpr (std::is_same_v<T, double>) {
      if (t.kind != Kind::integer && t.kind != Kind::floating) return wrong_type<T>(t);
      out = t.num.d;
      return true;
    } else if constexpr (Record<T>) {
      if (t.kind == Kind::object) return read_object(i, out, std::nullopt);
      if (t.kind == Kind::array) return read_array(i, 0, out);
      return wrong_type<T>(t);
    } else {
      if (t.kind != Kind::array) return wrong_type<T>(t);
      out.clear();
      out.reserve(t.count);
      std::uint32_t index = 0;
      for (std::uint32_t e = i + 1; e < t.end; e = tape_[e].end, ++index) {
        if (!read_value(e, out.emplace_back())) {
          fault = fmt::format("element {}: {}", index, fault);
          return false;
        }
      }
      return true;
    }
  }

  // The members of the object at `i`; a member named `skip` (the tag member)
  // is passed over, and so is every name the record does not have.
  template <Record T>
  bool read_object(std::uint32_t i, T& out, std::optional<std::string_view> skip) {
    static constexpr auto names = known_names<T>();
    constexpr std::size_t n = names.size();
    std::uint32_t slots[n + 1] = {};  // value index of each member; 0: absent (0 is the root)
    const std::uint32_t end = tape_[i].end;
    for (std::uint32_t k = i + 1; k < end; k = tape_[k + 1].end) {
      const std::string_view name = tape_[k].text();
      if (name == skip) continue;
      const std::size_t hit = std::find(names.begin(), names.end(), name) - names.begin();
      if (hit == n) continue;
      if (slots[hit] != 0) {
        fault = fmt::format("member \"{}\" repeated", name);
        return false;
      }
      slots[hit] = k + 1;
    }
    return fill(
        out, [&](std::size_t idx) { return slots[idx]; }, "");
  }

  // Elements `first`.. of the array at `i` fill the members in order.
  template <Record T>
  bool read_array(std::uint32_t i, std::uint32_t first, T& out, std::string_view what = "the record") {
    constexpr std::size_t n = field_count_v<T>;
    const std::uint32_t given = tape_[i].count - first;
    if (given > n) {
      fault = fmt::format("too many array elements for {}: {} given, {} at most", what, given, n);
      return false;
    }
    std::uint32_t slots[n + 1] = {};
    std::uint32_t e = i + 1;
    for (std::uint32_t skipped = 0; skipped < first; ++skipped) e = tape_[e].end;
    for (std::uint32_t idx = 0; idx < given; ++idx, e = tape_[e].end) slots[idx] = e;
    return fill(
        out, [&](std::size_t idx) { return slots[idx]; }, "too few array elements: ");
  }

  // Reads a tagged message from the root of the tape, in object or array form.
  template <class... Alts>
  bool read_tagged(std::string_view tag, std::variant<Alts...>& out) {
    const Token& root = tape_[0];
    std::uint32_t tag_index = 0;
    if (root.kind == Kind::object) {
      for (std::uint32_t k = 1; k < root.end; k = tape_[k + 1].end) {
        if (tape_[k].text() != tag) continue;
        if (tag_index != 0) {
          fault = fmt::format("tag member \"{}\" repeated", tag);
          return false;
        }
        tag_index = k + 1;
      }
      if (tag_index == 0) {
        fault = fmt::format("tag member \"{}\" missing", tag);
        return false;
      }
    } else if (root.kind == Kind::array) {
      if (root.count == 0) {
        fault = "empty array: the tag is missing";
        return false;
      }
      tag_index = 1;
    } else {
      fault = fmt::format("expected an object or an array, got {}", describe(root));
      return false;
    }
    const Token& t = tape_[tag_index];
    if (t.kind != Kind::string) {
      fault = fmt::format("tag member \"{}\": expected a string, got {}", tag, describe(t));
      return false;
    }
    const std::string_view name = t.text();
    bool found = false, ok = false;
    auto attempt = [&]<class A>(std::type_identity<A>) {
      if (Schema<A>::wire != name) return false;
      found = true;
      A& alt = out.template emplace<A>();
      ok = root.kind == Kind::object ? read_object(0, alt, tag)
                                     : read_array(0, 1, alt, fmt::format("\"{}\"", Schema<A>::wire));
      return true;
    };
    (attempt(std::type_identity<Alts>{}) || ...);
    if (!found) fault = fmt::format("tag member \"{}\": unknown value {}", tag, quote_for_message(name));
    return found && ok;
  }

 private:
  template <class T>
  bool wrong_type(const Token& t) {
    fault = fmt::format("expected {}, got {}", expected_name<T>(), describe(t));
    return false;
  }

  // Reads each member from the token that `slot` names, or applies its mark
  // when there is none.
  template <Record T, class Slot>
  bool fill(T& out, Slot slot, std::string_view missing_prefix) {
    if constexpr (field_count_v<T> == 0) {
      return true;
    } else {
      std::size_t idx = 0;
      return std::apply(
          [&](const auto&... f) {
            auto one = [&]<auto M>(const Field<M>& field) {
              const std::uint32_t at = slot(idx++);
              if (at == 0) {
                if (field.mark != Mark::required) return true;
                fault = fmt::format("{}member \"{}\" missing", missing_prefix, field.name);
                return false;
              }
              if (read_value(at, out.*M)) return true;
              fault = fmt::format("member \"{}\": {}", field.name, fault);
              return false;
            };
            return (one(f) && ...);
          },
          Schema<T>::fields);
    }
  }

  const Tape& tape_;
};

// Reads a whole payload as a tagged message; `known` holds the tag member's
// name first, then every member name of every variant (`known_names`).
template <class Variant, std::size_t N>
Result<Variant> read_tagged_message(std::string_view text, const std::array<std::string_view, N>& known) {
  Tape tape;
  std::string fault;
  if (!tape.parse(text, {known, true}, fault)) return fail(std::move(fault));
  RecordReader reader(tape);
  Variant out;
  if (!reader.read_tagged(known[0], out)) return fail(std::move(reader.fault));
  return out;
}

// Reads a whole payload as one plain record. Numbers in members the record
// does not have are checked only when `check_ignored_numbers` is set.
template <Record T>
Result<T> read_plain_record(std::string_view text, bool check_ignored_numbers) {
  static constexpr auto known = known_names<T>();
  Tape tape;
  std::string fault;
  if (!tape.parse(text, {known, check_ignored_numbers}, fault)) return fail(std::move(fault));
  RecordReader reader(tape);
  T out{};
  if (!reader.read_value(0, out)) return fail(std::move(reader.fault));
  return out;
}

}  // namespace velorin::wire::detail
