#pragma once
// The program's one error type: a message, the chain of causes below it, and a
// backtrace recorded only when VELORIN_BACKTRACE is "1" or "full".
//
// Shown to people as the message followed by each cause, joined by ": "
// (`display()`); the debug form (`debug()`) lists the causes on lines of their
// own and appends the backtrace when there is one.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace velorin {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message);

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  // An error whose message is the system's text for `ec`.
  static Error from(std::error_code ec);
  static Error from_errno(int err);

  // Wraps this error as the cause of a new, outer message.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const std::string& backtrace() const { return backtrace_; }

  // "message: cause: cause"
  std::string display() const;
  // "message\n\nCaused by:\n    0: cause\n..." plus the backtrace when recorded.
  std::string debug() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::string backtrace_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace velorin

template <>
struct fmt::formatter<velorin::Error> : fmt::formatter<std::string_view> {
  auto format(const velorin::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
