#pragma once
// Small synchronisation pieces for tasks, built on the async queue:
//   OneShot   - fired once (or dropped); the waiting side completes either way
//   AsyncMutex - a lock that suspends the waiting task instead of its thread
#include <memory>
#include <variant>

#include "util/queue.hpp"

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

// Guards a value; `lock` suspends until the lock is free, first come first
// served. The guard unlocks when it goes out of scope.
template <typename T>
class AsyncMutex {
 public:
  template <typename... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {
    auto [tx, rx] = make_queue<std::monostate>(1);
    slot_tx_ = std::move(tx);
    slot_rx_ = std::move(rx);
  }

  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    ~Guard() {
      if (m_) m_->slot_rx_.try_receive();
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  asio::awaitable<Guard> lock() {
    co_await slot_tx_.send(std::monostate{});
    co_return Guard(this);
  }

 private:
  T value_;
  Sender<std::monostate> slot_tx_;
  Receiver<std::monostate> slot_rx_;
};

}  // namespace velorin::async
