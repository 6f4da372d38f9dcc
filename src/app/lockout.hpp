#pragma once
// The one lock-out record of the program, and the proof helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace velorin::app {

// How many answers may be judged at once (fewer than the failures that lock
// logins out).
inline constexpr unsigned kChallengeSlots = 4;
// The longest a viewer waits for its source's turn or for a judging slot;
// one that does not get it by then is let go without a word (a page
// connects again by itself).
inline constexpr auto kTurnWait = std::chrono::seconds(5);

struct LockoutState {
  std::optional<clock::time_point> blocked_until;
  std::uint64_t generation = 0;
  std::uint32_t attempts = 0;
  std::uint32_t lockouts = 0;

  void reset(std::uint64_t gen) { *this = LockoutState{std::nullopt, gen, 0, 0}; }
  // Logins are refused at `now`.
  bool locked(clock::time_point now) const { return blocked_until && now < *blocked_until; }
};

// Minutes of the next lock-out for the number of lock-outs before it:
// 1, 2, 4, ... 1024, then 1440 from the twelfth on.
std::uint32_t lockout_minutes(std::uint32_t lockouts_before);

std::string to_hex(std::string_view bytes);
// HMAC-SHA256 of `message` under `key`, as lowercase hex.
std::string hmac_hex(std::string_view key, std::string_view message);
// Has the crypto library set up HMAC-SHA256 now. It does so on first use,
// holding its own lock: about 1.5 ms alone, over 10 ms with several workers
// arriving at once, each of them blocked meanwhile; and from then on it keeps
// about 2 MB more resident. Called when the first viewer shows up
// (session/warm_up.hpp), not at start.
void prepare_hmac();
// Compares in time that depends on the lengths only.
bool constant_time_equal(std::string_view given, std::string_view expected);

}  // namespace velorin::app
