#pragma once
// Properties every fuzz target of the wire readers checks beyond "no crash".
#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velorin::wire::fuzz {

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// The strict readers never accept what a lenient JSON parser would refuse.
inline void lenient_parser_agrees(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 127;
  boost::json::error_code ec;
  boost::json::parse(text, ec, {}, options);
  if (ec) broken("the strict reader accepted text that Boost.JSON refuses");
}

// Readers hand out raw bytes; the largest message the host takes is one
// WebSocket message of 256 KiB.
inline constexpr std::size_t kMaxInput = 262144;

}  // namespace velorin::wire::fuzz
