#pragma once
// Time for the session's waits and the lock-out record: the platform's
// monotonic clock, which tests can move forward on the simulated Mac.
#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace velorin::clock {

using Clock = std::chrono::steady_clock;
using time_point = Clock::time_point;
using duration = Clock::duration;

time_point now();
// Suspends the task until the clock reads `deadline` (cancellable).
boost::asio::awaitable<void> sleep_until(time_point deadline);
boost::asio::awaitable<void> sleep_for(duration d);

// The operation's result, or nullopt when the clock reaches `deadline` first
// (the operation is then cancelled).
template <typename T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> op, time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep_until(deadline));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// The same with a limit from now. A wait that is announced (logged) fixes its
// deadline with now() before the announcement, so that whoever reads the line
// and then moves the clock cannot move the deadline with it.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op, duration limit) {
  return with_deadline(std::move(op), now() + limit);
}

}  // namespace velorin::clock
