#include "server/gate.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace velorin::server {

void Gate::Pass::release() const {
  if (gate_) gate_->leave(serial_);
}

std::shared_ptr<Gate> Gate::make(Limits limits) { return std::shared_ptr<Gate>(new Gate(limits)); }

Gate::Limits Gate::limits_for(std::uint64_t descriptors) {
  return {std::clamp<std::uint64_t>(descriptors / 4, 16, 1024), 16};
}

std::optional<Gate::Pass> Gate::enter(const boost::asio::ip::address& address, int fd) {
  std::lock_guard lock(mutex_);
  // Loopback peers are programs on this Mac itself, not one machine of the
  // network crowding out the others: only the total bounds them.
  if (!address.is_loopback()) {
    auto it = per_address_.find(address);
    if (it != per_address_.end() && it->second >= limits_.per_address) return std::nullopt;
  }
  if (entries_.size() >= limits_.total && !entries_.empty()) {
    // Room for the newcomer: the connection that has waited longest goes.
    // Its task sees the end of its stream and leaves by itself.
    Entry oldest = entries_.front();
    entries_.pop_front();
    if (auto it = per_address_.find(oldest.address); it != per_address_.end() && --it->second == 0)
      per_address_.erase(it);
    ::shutdown(oldest.fd, SHUT_RDWR);
  }
  ++per_address_[address];
  const auto serial = next_serial_++;
  entries_.push_back({serial, address, fd});
  return Pass(shared_from_this(), serial);
}

void Gate::leave(std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.serial == serial; });
  if (it == entries_.end()) return;  // evicted before
  if (auto a = per_address_.find(it->address); a != per_address_.end() && --a->second == 0) per_address_.erase(a);
  entries_.erase(it);
}

std::size_t Gate::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace velorin::server
