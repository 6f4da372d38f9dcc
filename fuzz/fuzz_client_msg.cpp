// The signalling reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/client_msg.hpp"
#include "wire_fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velorin::wire;
  // Returning -1 tells libFuzzer not to add an oversized input to the corpus.
  if (size > fuzz::kMaxInput) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = parse_client_msg(text);
  if (!msg) {
    // Every refusal must carry a description.
    if (msg.error().message().empty()) fuzz::broken("a refusal without a description");
    return 0;
  }
  // Any text the strict reader accepts must also pass the lenient parser.
  fuzz::lenient_parser_agrees(text);
  return 0;
}
