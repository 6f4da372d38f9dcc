/*
 * Builds the token tape in one pass. `Tape::parse` sizes the string arena, then drives
 * Boost.JSON's `basic_parser`, whose callbacks land in `TapeBuilder`. The builder appends one
 * token per value and patches each container's `end` when it closes. It copies decoded strings
 * into the arena only when the parser cannot hand them over as one slice of the payload. While
 * `skipping_` is set it still tracks depth but records nothing, so an unknown top-level member is
 * validated and dropped.
 */
#include "wire/json_tape.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "wire/json_writer.hpp"

namespace velorin::wire::detail {

namespace json = boost::json;

// The handler of Boost.JSON's streaming parser. A callback that returns false
// with `fault` set stops the parse with our own description.
class TapeBuilder {
 public:
  // Boost.JSON's parser requires these limits of its handler; they match the 32-bit `end` and
  // `count` fields.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();

  TapeBuilder(Tape& tape, std::string_view input, const TapeOptions& options)
      : tape_(tape), input_(input), options_(options) {}

  std::string fault;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    // Only an object opened at depth 0 turns on member filtering; a top-level array or scalar
    // records everything.
    if (depth_ == 0) root_object_ = true;
    return open(Kind::object);
  }
  bool on_object_end(std::size_t, json::error_code&) { return close(0); }
  bool on_array_begin(json::error_code&) { return open(Kind::array); }
  bool on_array_end(std::size_t n, json::error_code&) { return close(static_cast<std::uint32_t>(n)); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code& ec) { return skipping_ || collect(s, ec); }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (skipping_) return true;
    // Marks where this key's bytes begin in the arena, so they can be dropped if the name is
    // unknown. A key viewed straight in the payload used no arena, so resetting to the current
    // mark changes nothing.
    const std::size_t before = collecting_ ? part_start_ : tape_.arena_used_;
    std::string_view text;
    if (!finish(s, text, ec)) return false;
    if (root_object_ && depth_ == 1 && !is_known(text)) {
      tape_.arena_used_ = before;  // the name is not kept
      skipping_ = true;
      return true;
    }
    push_text(Kind::key, text);
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) { return skipping_ || collect(s, ec); }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (!skipping_) {
      std::string_view text;
      if (!finish(s, text, ec)) return false;
      push_text(Kind::string, text);
    }
    return value_done();
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
    if (!skipping_) {
      const bool minus = number_text(s).front() == '-';
      // -5 gives an integer token with range negative, u = 2^64 - 5 and d = -5.0. "-0" arrives as
      // 0, so the text's sign is needed to make it the float -0.0.
      Token& t = push(i == 0 && minus ? Kind::floating : Kind::integer);  // -0 is a float
      t.range = i < 0 ? IntRange::negative : IntRange::unsigned_fits;
      t.num.u = static_cast<std::uint64_t>(i);
      t.num.d = i == 0 && minus ? -0.0 : static_cast<double>(i);
    }
    number_.clear();
    return value_done();
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    if (!skipping_) {
      Token& t = push(Kind::integer);
      t.range = IntRange::unsigned_fits;
      t.num.u = u;
      t.num.d = static_cast<double>(u);
    }
    number_.clear();
    return value_done();
  }
  // Called for fractions, exponents and integers beyond 64 bits. Boost's own
  // conversion is not exact and turns overflow into infinity, so the text is
  // converted again here.
  bool on_double(double approx, json::string_view s, json::error_code& ec) {
    // With the check off, an ignored number is neither converted nor tested for overflow.
    if (skipping_ && !options_.check_ignored_numbers) {
      number_.clear();
      return value_done();
    }
    const std::string_view text = number_text(s);
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // An out-of-range result is judged by Boost's estimate. "1e400" gives infinity, so it is a
      // fault; "1e-400" gives zero or a subnormal and is accepted.
      if (std::fabs(approx) >= 1.0) {
        fault = "number too large for a 64-bit float";
        ec = json::error::exception;
        return false;
      }
      d = approx;  // underflow: Boost's value is zero or a subnormal near enough
    } else if (r.ec != std::errc{}) {
      d = approx;
    }
    if (!skipping_) {
      // Integer text past 64 bits keeps kind integer, with u = 0 and the value only in d:
      // 18446744073709551616 becomes d = 1.8446744073709552e19 with range beyond_64_bits.
      const bool integral = text.find_first_of(".eE") == std::string_view::npos;
      Token& t = push(integral ? Kind::integer : Kind::floating);
      t.range = text.front() == '-' ? IntRange::negative : IntRange::beyond_64_bits;
      t.num.u = 0;
      t.num.d = d;
    }
    number_.clear();
    return value_done();
  }

  bool on_bool(bool b, json::error_code&) {
    if (!skipping_) push(Kind::boolean).flag = b;
    return value_done();
  }
  bool on_null(json::error_code&) {
    if (!skipping_) push(Kind::null);
    return value_done();
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  Token& push(Kind kind) {
    Token& t = tape_.tokens_.emplace_back();
    t.kind = kind;
    t.flag = false;
    t.range = IntRange::unsigned_fits;
    // Until its container closes, `end` points just past the token itself, which is already final
    // for scalars.
    t.end = static_cast<std::uint32_t>(tape_.tokens_.size());
    t.count = 0;
    return t;
  }
  void push_text(Kind kind, std::string_view text) {
    Token& t = push(kind);
    t.str.data = text.data();
    t.str.size = text.size();
  }

  bool open(Kind kind) {
    if (!skipping_) {
      // Depth counts even while skipping, so `value_done` can see the ignored value end at depth
      // 1. The parser's depth limit of kMaxDepth keeps `open_` in range.
      open_[depth_] = static_cast<std::uint32_t>(tape_.tokens_.size());
      push(kind);
    }
    ++depth_;
    return true;
  }
  bool close(std::uint32_t count) {
    --depth_;
    if (!skipping_) {
      Token& t = tape_.tokens_[open_[depth_]];
      t.end = static_cast<std::uint32_t>(tape_.tokens_.size());
      t.count = count;
    }
    return value_done();
  }

  // A value has ended; an ignored member of the top-level object ends with it.
  bool value_done() {
    // For {"x":{"a":1},"k":2} with only "k" known, skipping starts at key "x", continues past the
    // end of 1 at depth 2, and stops when the inner object closes back to depth 1.
    if (skipping_ && depth_ == 1) skipping_ = false;
    return true;
  }

  bool is_known(std::string_view name) const {
    return std::find(options_.known.begin(), options_.known.end(), name) != options_.known.end();
  }

  std::string_view number_text(json::string_view last) {
    // The parts of a split number are gathered in `number_`, and the last piece completes them;
    // otherwise the final slice alone is the whole text.
    if (number_.empty()) return {last.data(), last.size()};
    number_.append(last.data(), last.size());
    return number_;
  }

  bool append(json::string_view s, json::error_code& ec) {
    // Decoded text is never longer than its source, so the arena cannot run
    // out; the check keeps a broken promise from becoming an overflow.
    if (s.size() > input_.size() - tape_.arena_used_) {
      fault = "decoded text larger than the payload";
      ec = json::error::exception;
      return false;
    }
    std::copy(s.begin(), s.end(), tape_.arena_ + tape_.arena_used_);
    tape_.arena_used_ += s.size();
    return true;
  }
  bool collect(json::string_view s, json::error_code& ec) {
    if (!collecting_) {
      collecting_ = true;
      part_start_ = tape_.arena_used_;
    }
    return append(s, ec);
  }
  // The complete text of a string or key whose last part is `s`: a view into
  // the payload when the parser handed one over whole, else into the arena.
  bool finish(json::string_view s, std::string_view& text, json::error_code& ec) {
    if (!collecting_) {
      std::less<const char*> before;
      // std::less gives a total order even for pointers into unrelated buffers. A string delivered
      // whole that lies inside the payload can be viewed where it is, with no copy.
      if (!before(s.data(), input_.data()) && !before(input_.data() + input_.size(), s.data() + s.size())) {
        text = {s.data(), s.size()};
        return true;
      }
      part_start_ = tape_.arena_used_;
    }
    collecting_ = false;
    if (!append(s, ec)) return false;
    text = {tape_.arena_ + part_start_, tape_.arena_used_ - part_start_};
    return true;
  }

  Tape& tape_;
  std::string_view input_;
  const TapeOptions& options_;
  std::uint32_t open_[kMaxDepth + 1];  // token index of each recorded open container
  std::uint32_t depth_ = 0;            // containers open, recorded or not
  bool root_object_ = false;
  bool skipping_ = false;  // inside the value of an unrecorded member
  bool collecting_ = false;
  std::size_t part_start_ = 0;
  std::string number_;  // a number's text when the parser splits it
};

namespace {

// Only the four JSON white-space characters count, so a payload made only of them is reported as
// empty rather than as malformed.
bool all_space(std::string_view s) { return s.find_first_not_of(" \t\n\r") == std::string_view::npos; }

}  // namespace

bool Tape::parse(std::string_view text, const TapeOptions& options, std::string& fault) {
  tokens_.clear();
  arena_used_ = 0;
  if (all_space(text)) {
    fault = "empty payload";
    return false;
  }
  // Token indices are 32-bit, so payloads this large are refused before parsing.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    fault = "payload too large";
    return false;
  }
  // The arena is as large as the payload because decoded strings never grow. Up to 512 bytes it
  // lives inside the Tape; beyond that it is on the heap and left uninitialised.
  if (text.size() <= kInlineArena) {
    arena_ = inline_arena_;
  } else {
    heap_arena_ = std::make_unique_for_overwrite<char[]>(text.size());
    arena_ = heap_arena_.get();
  }

  json::parse_options po;
  po.max_depth = kMaxDepth;
  json::basic_parser<TapeBuilder> parser(po, *this, text, options);
  json::error_code ec;
  // `false` tells the parser that no more input follows; `n` is the number of bytes consumed and
  // serves as the error position.
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // A builder fault is reported first, because the parser's own code for it is only the generic
    // exception error.
    if (!parser.handler().fault.empty()) {
      fault = fmt::format("{} at byte {}", parser.handler().fault, n);
    } else if (ec == json::error::too_deep) {
      fault = fmt::format("nesting deeper than {} levels at byte {}", kMaxDepth, n);
    } else {
      fault = fmt::format("malformed JSON at byte {}: {}", n, ec.message());
    }
    return false;
  }
  if (n != text.size()) {
    fault = fmt::format("characters after the JSON value at byte {}", n);
    return false;
  }
  return true;
}

std::string quote_for_message(std::string_view s, std::size_t limit) {
  std::string out;
  if (s.size() <= limit) {
    append_json_string(out, s);
    return out;
  }
  // `s[cut]` is the first byte left out, and backing up over continuation bytes keeps a character
  // whole. "ab€" (€ = E2 82 AC) with limit 3 stops at 2 and gives quoted "ab" followed by "…".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  append_json_string(out, s.substr(0, cut));
  out += "…";
  return out;
}

}  // namespace velorin::wire::detail
