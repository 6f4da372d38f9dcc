#pragma once
// The waiting line behind AsyncMutex and AsyncSemaphore: tasks queued in
// arrival order, each woken once, by its turn or by the cancellation of its
// wait (asio's operation_aborted).
//
// Threads: any. The owner keeps the state that decides whether a task may go
// on (a lock flag, a permit count) under `mutex()`, the same mutex that guards
// the line, so a check and a queuing happen as one step. A woken task resumes
// on its own context. Ownership: the owner outlives its waiters.
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "async/queue.hpp"

namespace velorin::async::detail {

class WaitQueue {
 public:
  std::mutex& mutex() const { return mutex_; }
  // Under `mutex()`.
  bool empty() const { return waiters_.empty(); }

  // Completes at once when `may_go()` (called under `mutex()`) says so;
  // otherwise queues the task at the back, or at the front when `at_front`.
  template <typename MayGo, typename Token>
  auto wait(bool at_front, MayGo may_go, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, bool front, MayGo go) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          Wake wake = completion<boost::system::error_code>(std::move(handler));
          std::unique_lock lock(mutex_);
          if (go()) {
            lock.unlock();
            wake({});
            return;
          }
          const std::uint64_t id = next_id_++;
          if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel(id); });
          if (front) waiters_.push_front({id, std::move(wake)});
          else waiters_.push_back({id, std::move(wake)});
        },
        token, at_front, std::move(may_go));
  }

  // With `lock` held on `mutex()`: wakes the first waiter, releasing the lock
  // first, and returns true; false, with the lock still held, when nobody
  // waits.
  bool wake_first(std::unique_lock<std::mutex>& lock) {
    if (waiters_.empty()) return false;
    Wake wake = std::move(waiters_.front().wake);
    waiters_.pop_front();
    lock.unlock();
    wake({});
    return true;
  }

 private:
  using Wake = Completion<boost::system::error_code>;
  struct Waiter {
    std::uint64_t id;
    Wake wake;
  };

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id != id) continue;
      Wake wake = std::move(it->wake);
      waiters_.erase(it);
      lock.unlock();
      wake(asio::error::operation_aborted);
      return;
    }
  }

  mutable std::mutex mutex_;
  std::deque<Waiter> waiters_;
  std::uint64_t next_id_ = 1;
};

}  // namespace velorin::async::detail
