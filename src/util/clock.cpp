/*
 * Monotonic time and coroutine sleeps built on the platform clock; sleep_until reads the clock
 * again after each wake, so a clock moved forward ends the wait early.
 */
#include "util/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/clock.hpp"

namespace velorin::clock {
namespace asio = boost::asio;

time_point now() { return platform::monotonic_now(); }

asio::awaitable<void> sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // When the clock can jump, wake up often enough to notice.
  const bool poll = platform::clock_can_jump();
  for (;;) {
    auto left = deadline - now();
    if (left <= duration::zero()) co_return;
    // Capped at 20 ms so that a jump is seen within 20 ms.
    if (poll) left = std::min<duration>(left, std::chrono::milliseconds(20));
    timer.expires_after(left);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The deadline is fixed here, at the call, not when the sleep starts.
asio::awaitable<void> sleep_for(duration d) { return sleep_until(now() + d); }

}  // namespace velorin::clock
