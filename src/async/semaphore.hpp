#pragma once
// AsyncSemaphore: a fixed number of permits that tasks take and give back.
// A task that finds none free waits (its thread does not) in arrival order.
//
// Threads: `acquire` may be awaited from any context; a woken waiter resumes
// on its own context. Ownership: the semaphore must outlive its waiters and
// its permits (it lives in the program's shared record).
#include <mutex>
#include <utility>

#include "async/queue.hpp"
#include "async/wait_queue.hpp"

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
    std::lock_guard lock(waiters_.mutex());
    return free_;
  }

 private:
  // A released permit goes straight to the first waiter, so a newcomer never
  // overtakes the queue.
  void release() {
    std::unique_lock lock(waiters_.mutex());
    if (!waiters_.wake_first(lock)) ++free_;
  }

  template <typename Token>
  auto wait_turn(Token&& token) {
    return waiters_.wait(
        false,
        [this] {
          if (free_ == 0 || !waiters_.empty()) return false;
          --free_;
          return true;
        },
        std::forward<Token>(token));
  }

  detail::WaitQueue waiters_;
  unsigned free_;  // under waiters_.mutex()
};

inline asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  co_await wait_turn(asio::use_awaitable);
  co_return Permit(this);
}

}  // namespace velorin::async
