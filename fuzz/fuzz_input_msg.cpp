// The input event reader on arbitrary bytes: what it accepts is JSON, and
// every coordinate and distance it hands out is a finite number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "wire/input_msg.hpp"
#include "wire_fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velorin::wire;
  if (size > fuzz::kMaxInput) return -1;
  auto event = parse_input_msg(std::span<const std::uint8_t>(data, size));
  if (!event) {
    if (event.error().message().empty()) fuzz::broken("a refusal without a description");
    return 0;
  }
  fuzz::lenient_parser_agrees(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto finite = [](auto... v) {
    if (!(std::isfinite(v) && ...)) fuzz::broken("a number that is not finite");
  };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::Move>) finite(m.x, m.y);
        if constexpr (std::is_same_v<T, msg::Down> || std::is_same_v<T, msg::Up>) finite(m.x, m.y);
        if constexpr (std::is_same_v<T, msg::Wheel>) finite(m.dx, m.dy);
      },
      *event);
  return 0;
}
