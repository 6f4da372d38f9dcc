// The device.json reader on arbitrary bytes; a record it reads is written
// and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/device.hpp"
#include "wire_fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velorin::wire;
  if (size > fuzz::kMaxInput) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto device = parse_device(text);
  if (!device) {
    if (device.error().message().empty()) fuzz::broken("a refusal without a description");
    return 0;
  }
  fuzz::lenient_parser_agrees(text);
  auto again = parse_device(encode_device(*device));
  if (!again || *again != *device) fuzz::broken("device changed on the way round");
  return 0;
}
