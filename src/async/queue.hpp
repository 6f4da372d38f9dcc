#pragma once
// An async first-in first-out queue between tasks (and threads), with the
// ending rules the session channel needs, which Asio's channels do not give
// (their close() throws away what is still buffered):
//
//  - the receiving end gets every queued item before it learns that all
//    sending ends are gone (`receive` then gives nullopt, every time);
//  - once the receiving end is gone, sends fail and queued items are dropped;
//  - bounded queues make senders wait while full, in order; unbounded ones
//    (capacity 0) never wait.
//
// One receiver; any number of sending ends (copies). Operations may be used
// from any thread; waiting operations complete through the waiter's
// associated executor and support per-operation cancellation (a cancelled
// receive gives nullopt, a cancelled send gives false and drops its item).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <functional>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velorin::async {

namespace asio = boost::asio;

namespace detail {

// A waiter's completion, type-erased; calling it posts the handler to the
// handler's own executor, so it never runs inside our lock or inline.
template <typename... Args>
using Completion = std::move_only_function<void(Args...)>;

template <typename... Args, typename Handler>
Completion<Args...> completion(Handler h) {
  auto ex = asio::get_associated_executor(h, asio::system_executor());
  return [h = std::move(h), ex](Args... args) mutable {
    asio::post(ex, asio::append(std::move(h), std::move(args)...));
  };
}

template <typename F, typename... Args>
void complete(F& f, Args... args) {
  f(std::move(args)...);
}

template <typename T>
struct Core : std::enable_shared_from_this<Core<T>> {
  using RecvHandler = Completion<std::optional<T>>;
  using SendHandler = Completion<bool>;
  struct SendWaiter {
    std::uint64_t id;
    T value;
    SendHandler handler;
  };

  explicit Core(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::optional<RecvHandler> recv_waiter;
  std::uint64_t recv_waiter_id = 0;
  std::deque<SendWaiter> send_waiters;
  std::uint64_t next_id = 1;

  bool has_room() const { return capacity == 0 || items.size() < capacity; }

  // Moves the first waiting sender's item into the queue; the caller
  // completes the returned handler with true once unlocked.
  std::optional<SendHandler> admit_waiting_sender() {
    if (send_waiters.empty() || !has_room()) return std::nullopt;
    auto w = std::move(send_waiters.front());
    send_waiters.pop_front();
    items.push_back(std::move(w.value));
    return std::move(w.handler);
  }

  template <typename Handler>
  void start_receive(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    RecvHandler h = completion<std::optional<T>>(std::move(handler));
    std::unique_lock lock(mutex);
    if (!items.empty()) {
      T v = std::move(items.front());
      items.pop_front();
      auto admitted = admit_waiting_sender();
      lock.unlock();
      complete(h, std::optional<T>(std::move(v)));
      if (admitted) complete(*admitted, true);
      return;
    }
    if (senders == 0) {
      lock.unlock();
      complete(h, std::optional<T>());
      return;
    }
    std::uint64_t id = next_id++;
    if (slot.is_connected()) {
      std::weak_ptr<Core> weak = this->shared_from_this();
      slot.assign([weak, id](asio::cancellation_type) {
        if (auto core = weak.lock()) core->cancel_receive(id);
      });
    }
    recv_waiter = std::move(h);
    recv_waiter_id = id;
  }

  void cancel_receive(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (!recv_waiter || recv_waiter_id != id) return;
    auto h = std::move(*recv_waiter);
    recv_waiter.reset();
    lock.unlock();
    complete(h, std::optional<T>());
  }

  template <typename Handler>
  void start_send(T value, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    SendHandler h = completion<bool>(std::move(handler));
    std::unique_lock lock(mutex);
    if (!receiver_alive) {
      lock.unlock();
      complete(h, false);
      return;
    }
    if (recv_waiter) {
      auto r = std::move(*recv_waiter);
      recv_waiter.reset();
      lock.unlock();
      complete(r, std::optional<T>(std::move(value)));
      complete(h, true);
      return;
    }
    if (has_room() && send_waiters.empty()) {
      items.push_back(std::move(value));
      lock.unlock();
      complete(h, true);
      return;
    }
    std::uint64_t id = next_id++;
    if (slot.is_connected()) {
      std::weak_ptr<Core> weak = this->shared_from_this();
      slot.assign([weak, id](asio::cancellation_type) {
        if (auto core = weak.lock()) core->cancel_send(id);
      });
    }
    send_waiters.push_back({id, std::move(value), std::move(h)});
  }

  void cancel_send(std::uint64_t id) {
    std::unique_lock lock(mutex);
    for (auto it = send_waiters.begin(); it != send_waiters.end(); ++it) {
      if (it->id != id) continue;
      auto h = std::move(it->handler);
      send_waiters.erase(it);
      lock.unlock();
      complete(h, false);
      return;
    }
  }

  enum class TrySend { sent, full, closed };
  TrySend try_send(T& value) {
    std::unique_lock lock(mutex);
    if (!receiver_alive) return TrySend::closed;
    if (recv_waiter) {
      auto r = std::move(*recv_waiter);
      recv_waiter.reset();
      lock.unlock();
      complete(r, std::optional<T>(std::move(value)));
      return TrySend::sent;
    }
    if (!has_room() || !send_waiters.empty()) return TrySend::full;
    items.push_back(std::move(value));
    return TrySend::sent;
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  void drop_sender() {
    std::unique_lock lock(mutex);
    if (--senders != 0 || !recv_waiter) return;
    auto r = std::move(*recv_waiter);
    recv_waiter.reset();
    lock.unlock();
    complete(r, std::optional<T>());
  }

  void drop_receiver() {
    std::unique_lock lock(mutex);
    receiver_alive = false;
    std::deque<T> dropped;
    dropped.swap(items);
    auto waiters = std::move(send_waiters);
    send_waiters.clear();
    lock.unlock();
    for (auto& w : waiters) complete(w.handler, false);
  }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Lets go of this sending end.
  void reset() {
    if (core_) core_->drop_sender();
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Waits while a bounded queue is full; false when the receiver is gone.
  template <typename Token = asio::use_awaitable_t<>>
  auto send(T value, Token&& token = {}) {
    return asio::async_initiate<Token, void(bool)>(
        [core = core_](auto handler, T v) {
          if (!core) {
            auto c = detail::completion<bool>(std::move(handler));
            return c(false);
          }
          core->start_send(std::move(v), std::move(handler));
        },
        token, std::move(value));
  }

  // Never waits: false when the queue is full or the receiver is gone.
  bool try_send(T value) {
    return core_ && core_->try_send(value) == detail::Core<T>::TrySend::sent;
  }

  bool receiver_gone() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    core_ = std::move(o.core_);
    return *this;
  }
  ~Receiver() { reset(); }

  void reset() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

  // The next item; nullopt once every sender is gone and nothing is left.
  template <typename Token = asio::use_awaitable_t<>>
  auto receive(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [core = core_](auto handler) {
          if (!core) {
            auto c = detail::completion<std::optional<T>>(std::move(handler));
            return c(std::optional<T>());
          }
          core->start_receive(std::move(handler));
        },
        token);
  }

  std::optional<T> try_receive() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    T v = std::move(core_->items.front());
    core_->items.pop_front();
    auto admitted = core_->admit_waiting_sender();
    lock.unlock();
    if (admitted) detail::complete(*admitted, true);
    return v;
  }

  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

// A queue holding at most `capacity` items (0: unbounded).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace velorin::async
