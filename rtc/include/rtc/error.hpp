#pragma once
// Errors of the WebRTC layer: a plain text, shown to users unchanged.
#include <expected>
#include <string>
#include <utility>

namespace rtc {

struct Error {
  std::string message;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace rtc
