#pragma once
// The relay client's one long-lived task: load or make the device identity,
// then connect to the relay again and again for the life of the process,
// waiting 1, 2, 4 ... up to 30 s between failed attempts.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "app/app_state.hpp"

namespace velorin::cloud {

namespace asio = boost::asio;

inline constexpr auto kFirstRetryDelay = std::chrono::seconds(1);
inline constexpr auto kMaxRetryDelay = std::chrono::seconds(30);

// The delay after `delay`: doubled, at most 30 s.
std::chrono::nanoseconds next_retry_delay(std::chrono::nanoseconds delay);

// Started once by the async main when a relay address is set; ends early
// only when the identity can neither be read nor made. Waits on the
// program's clock, so tests on the simulated Mac can move it.
asio::awaitable<void> cloud_task(std::string cloud_url, app::AppHandle app);

}  // namespace velorin::cloud
