#pragma once
// Small synchronisation pieces for tasks:
//   OneShot    - fired once (or dropped); the waiting side completes either way
//                (built on the async queue)
//   AsyncMutex - a lock that suspends the waiting task instead of its thread
#include <memory>
#include <mutex>
#include <variant>

#include "async/queue.hpp"
#include "async/wait_queue.hpp"

namespace velorin::async {

class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(Sender<std::monostate> tx) : tx_(std::move(tx)) {}
  // Fires the signal; nothing happens when the waiting side is gone.
  void fire() {
    tx_.try_send({});
    tx_.reset();
  }

 private:
  Sender<std::monostate> tx_;
};

class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(Receiver<std::monostate> rx) : rx_(std::move(rx)) {}
  // Completes when the signal fires or its sending side is dropped.
  asio::awaitable<void> wait() { co_await rx_.receive(); }

 private:
  Receiver<std::monostate> rx_;
};

inline std::pair<OneShotSender, OneShotReceiver> make_one_shot() {
  auto [tx, rx] = make_queue<std::monostate>(1);
  return {OneShotSender(std::move(tx)), OneShotReceiver(std::move(rx))};
}

// Guards a value. `lock` takes it at once when it is free; otherwise the task
// (never its thread) waits until an unlock wakes it. Cancelling the wait
// makes `lock` throw asio's operation_aborted. The guard unlocks when it goes
// out of scope. The mutex must outlive its waiters.
//
// An unlock frees the lock and wakes the first waiter, which takes it when its
// context runs it, unless a running task took it in that instant (the waiter
// then waits again, at the front). The lock is never handed to a waiter that
// is not running: it would stay held until the waiter's context came round to
// it, behind everything queued there, while the tasks of every other context
// piled up behind it, each hand-over again waiting for a context's turn. Under
// a burst of sign-ins that convoy made every lock of the lock-out record, a
// few nanoseconds of work, cost milliseconds. Waiters are woken in the order
// they came; only a task that finds the lock free overtakes them.
template <typename T>
class AsyncMutex {
 public:
  template <typename... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    ~Guard() {
      if (m_) m_->unlock();
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  asio::awaitable<Guard> lock() {
    for (bool woken = false; !try_lock(); woken = true) co_await wait_turn(woken, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  bool try_lock() {
    std::lock_guard lock(waiters_.mutex());
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    std::unique_lock lock(waiters_.mutex());
    locked_ = false;
    waiters_.wake_first(lock);
  }

  // Completes when the lock may be free: at once when it is free already,
  // else at the next unlock that reaches this waiter. A waiter woken before
  // waits again at the front.
  template <typename Token>
  auto wait_turn(bool front, Token&& token) {
    return waiters_.wait(front, [this] { return !locked_; }, std::forward<Token>(token));
  }

  T value_;
  detail::WaitQueue waiters_;
  bool locked_ = false;  // under waiters_.mutex()
};

}  // namespace velorin::async
