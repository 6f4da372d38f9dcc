#pragma once
// The one record through which the menu bar (main thread) and the async side
// (relay client, sessions) meet. Each optional text has its own mutex, the link
// password a read-write lock; flags and the counter are plain atomics with no
// ordering among them. No code holds two of these locks at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace velorin::ui {

// An optional text behind its own mutex.
class GuardedText {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  // Runs `fn` with the value while the lock is held (for hand-overs that must
  // see one consistent value, such as the pasteboard copy).
  template <typename Fn>
  void with(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

struct UiState {
  UiState(std::string initial_password, bool require_pin)
      : require_pin(require_pin), link_password_(std::move(initial_password)) {}

  GuardedText pair_code;
  GuardedText link;
  GuardedText account_url;
  GuardedText connected_peer;
  std::atomic<std::uint64_t> password_generation{0};
  std::atomic<bool> online{false};
  std::atomic<bool> claimed{false};
  std::atomic<bool> show_qr_request{false};
  const bool require_pin;

 private:
  friend void set_link_password(UiState&, std::string);
  friend std::string link_password(const UiState&);
  mutable std::shared_mutex password_mutex_;
  std::string link_password_;
};

using UiHandle = std::shared_ptr<UiState>;

std::shared_ptr<UiState> make_ui_state(std::string initial_password, bool require_pin);
void set_connected_peer(UiState& ui, std::optional<std::string> peer);
// Replaces the link password (empty: password login off), then raises the
// generation counter.
void set_link_password(UiState& ui, std::string password);
std::string link_password(const UiState& ui);
// The pairing code with one space before its fourth character.
std::optional<std::string> pair_code_display(const UiState& ui);

}  // namespace velorin::ui
