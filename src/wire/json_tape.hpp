#pragma once
// First stage of every strict reader: runs Boost.JSON's streaming parser over
// one payload and records the values as a flat, pre-order list of tokens.
//
// The tape enforces the rules that do not depend on the record: one value with
// only JSON white space around it, strict syntax and UTF-8, nesting of at most
// 127 levels, and numbers that fit a 64-bit float. Members of a top-level
// object whose names are not in `known` are checked but not recorded, so an
// ignored member costs no memory. Decoded strings live in an arena sized to the
// payload, so the views handed out stay valid for the tape's life.
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velorin::wire::detail {

inline constexpr std::size_t kMaxDepth = 127;

enum class Kind : std::uint8_t { null, boolean, string, key, integer, floating, array, object };

// How an integer token relates to the 64-bit range.
enum class IntRange : std::uint8_t { unsigned_fits, negative, beyond_64_bits };

struct Token {
  Kind kind;
  bool flag;            // boolean: the value
  IntRange range;       // integer: see `u`
  std::uint32_t end;    // index past this value's last token (containers span their contents)
  std::uint32_t count;  // containers: elements, or members of an object
  union {
    struct {
      const char* data;
      std::size_t size;
    } str;  // string and key: decoded text
    struct {
      std::uint64_t u;  // integer: the value (two's complement when negative)
      double d;         // every number: the nearest 64-bit float
    } num;
  };

  std::string_view text() const { return {str.data, str.size}; }
};

struct TapeOptions {
  // Names of the top-level object's members worth recording.
  std::span<const std::string_view> known;
  // Whether numbers in unrecorded members must fit a 64-bit float too.
  bool check_ignored_numbers = true;
};

class Tape {
 public:
  Tape() = default;
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;

  // Reads all of `text`. On failure returns false with `fault` describing it.
  bool parse(std::string_view text, const TapeOptions& options, std::string& fault);

  const Token& operator[](std::uint32_t i) const { return tokens_[i]; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(tokens_.size()); }

 private:
  friend class TapeBuilder;

  static constexpr std::size_t kInlineArena = 512;
  boost::container::small_vector<Token, 24> tokens_;
  char inline_arena_[kInlineArena];
  std::unique_ptr<char[]> heap_arena_;
  char* arena_ = nullptr;
  std::size_t arena_used_ = 0;
};

// Up to `limit` bytes of `s` for an error message, as a quoted JSON string
// cut at a character boundary.
std::string quote_for_message(std::string_view s, std::size_t limit = 64);

}  // namespace velorin::wire::detail
