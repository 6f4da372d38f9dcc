#pragma once
// Connections that have not signed in: plain HTTP connections and WebSockets
// whose viewer is not admitted yet. Each holds descriptors while it may do
// nothing at all, so their number is bounded, in total and per remote
// address (loopback peers, programs on the Mac itself, have no share of their
// own). A connection past its address's share is refused; one past the
// total makes room by shutting down the connection that has waited longest,
// so that a crowd of idle connections cannot keep a new viewer out.
//
// Threads: the accept loop enters; a connection's own task, or the session
// that admits its viewer, leaves; an eviction shuts the evicted socket down
// from the entering thread. All under one mutex. A Pass must be released
// before its socket is closed (the socket number could otherwise be reused
// and shut down by mistake); releasing is idempotent.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velorin::server {

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  struct Limits {
    std::size_t total;
    std::size_t per_address;
  };

  // Held for one connection until it signs in or ends.
  class Pass {
   public:
    Pass(std::shared_ptr<Gate> gate, std::uint64_t serial) : gate_(std::move(gate)), serial_(serial) {}
    Pass(Pass&& o) noexcept : gate_(std::move(o.gate_)), serial_(o.serial_) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() { release(); }
    // Leaves the gate; may be called again, and from several threads at once.
    void release() const;

   private:
    std::shared_ptr<Gate> gate_;
    std::uint64_t serial_;
  };

  static std::shared_ptr<Gate> make(Limits limits);

  // A pass for a new connection from `address` on socket `fd`; none when the
  // address already holds its share.
  std::optional<Pass> enter(const boost::asio::ip::address& address, int fd);
  std::size_t size() const;

  // The limits for a process that may open `descriptors` files: a quarter
  // of them in total (at least 16, at most 1024), and 16 per address.
  static Limits limits_for(std::uint64_t descriptors);

 private:
  explicit Gate(Limits limits) : limits_(limits) {}
  void leave(std::uint64_t serial);

  struct Entry {
    std::uint64_t serial;
    boost::asio::ip::address address;
    int fd;
  };
  const Limits limits_;
  mutable std::mutex mutex_;
  std::uint64_t next_serial_ = 1;
  std::list<Entry> entries_;  // oldest first
  std::map<boost::asio::ip::address, std::size_t> per_address_;
};

}  // namespace velorin::server
