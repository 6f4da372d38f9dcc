#pragma once
// AsyncSemaphore: a fixed number of permits that tasks take and give back.
// A task that finds none free waits (its thread does not) in arrival order.
//
// Threads: `acquire` may be awaited from any context; a woken waiter resumes
// on its own context. Ownership: the semaphore must outlive its waiters and
// its permits (it lives in the program's shared record).
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "async/queue.hpp"

namespace velorin::async {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(unsigned permits) : free_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // A taken permit; given back when it goes out of scope.
  class Permit {
   public:
    Permit() = default;  // holds nothing
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        if (s_) s_->release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() {
      if (s_) s_->release();
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    AsyncSemaphore* s_ = nullptr;
  };

  // Takes a permit, waiting behind earlier waiters when none is free.
  // Cancelling the wait throws asio's operation_aborted; nothing is taken.
  asio::awaitable<Permit> acquire();

  // Permits free right now (for tests and logs).
  unsigned available() const {
    std::lock_guard lock(mutex_);
    return free_;
  }

 private:
  using Wake = detail::Completion<boost::system::error_code>;
  struct Waiter {
    std::uint64_t id;
    Wake wake;
  };

  // A released permit goes straight to the first waiter, so a newcomer never
  // overtakes the queue.
  void release() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    Wake wake = std::move(waiters_.front().wake);
    waiters_.pop_front();
    lock.unlock();
    wake({});
  }

  template <typename Token>
  auto wait_turn(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          Wake wake = detail::completion<boost::system::error_code>(std::move(handler));
          std::unique_lock lock(mutex_);
          if (free_ > 0 && waiters_.empty()) {
            --free_;
            lock.unlock();
            wake({});
            return;
          }
          const std::uint64_t id = next_id_++;
          if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel(id); });
          waiters_.push_back({id, std::move(wake)});
        },
        token);
  }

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
  unsigned free_;
  std::deque<Waiter> waiters_;
  std::uint64_t next_id_ = 1;
};

inline asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  co_await wait_turn(asio::use_awaitable);
  co_return Permit(this);
}

}  // namespace velorin::async
