#pragma once
// KeyedTurns: one turn at a time per key (for example per remote address),
// each key with its own waiting line in arrival order; different keys never
// wait for each other. A key's line exists only while somebody holds or
// waits for its turn, so any number of keys costs nothing once they are gone.
//
// Threads: `take` may be awaited from any context; a woken waiter resumes on
// its own context. Ownership: the KeyedTurns must outlive every Turn and
// every waiter (it lives in the program's shared record).
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "async/semaphore.hpp"

namespace velorin::async {

class KeyedTurns {
  struct Line {
    AsyncSemaphore turn{1};
    std::size_t users = 0;  // holders and waiters; under KeyedTurns::mutex_
  };

 public:
  KeyedTurns() = default;
  KeyedTurns(const KeyedTurns&) = delete;
  KeyedTurns& operator=(const KeyedTurns&) = delete;

  // A key's turn, held until it goes out of scope. Move-only.
  class Turn {
   public:
    Turn() = default;  // holds nothing
    Turn(Turn&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), line_(std::move(o.line_)),
          permit_(std::move(o.permit_)) {}
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        key_ = std::move(o.key_);
        line_ = std::move(o.line_);
        permit_ = std::move(o.permit_);
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    ~Turn() { release(); }

   private:
    friend class KeyedTurns;
    void release() {
      permit_ = {};  // the next in this key's line goes on
      if (auto* owner = std::exchange(owner_, nullptr)) owner->leave(key_);
      line_.reset();
    }
    Turn(KeyedTurns* owner, std::string key, std::shared_ptr<Line> line)
        : owner_(owner), key_(std::move(key)), line_(std::move(line)) {}
    KeyedTurns* owner_ = nullptr;
    std::string key_;
    std::shared_ptr<Line> line_;
    AsyncSemaphore::Permit permit_;
  };

  // Waits until `key` is free of earlier holders, then holds it. Cancelling
  // the wait throws asio's operation_aborted and leaves the line.
  asio::awaitable<Turn> take(std::string key) {
    std::shared_ptr<Line> line;
    {
      std::lock_guard lock(mutex_);
      auto& slot = lines_[key];
      if (!slot) slot = std::make_shared<Line>();
      ++slot->users;
      line = slot;
    }
    Turn turn(this, std::move(key), line);  // counted from here; leaves however the wait ends
    turn.permit_ = co_await line->turn.acquire();
    co_return std::move(turn);
  }

  // Keys with a holder or a waiter right now (for tests).
  std::size_t keys() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  void leave(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(key);
    if (it != lines_.end() && --it->second->users == 0) lines_.erase(it);
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Line>> lines_;
};

}  // namespace velorin::async
