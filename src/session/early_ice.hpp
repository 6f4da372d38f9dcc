#pragma once
// ICE gathering started when a viewer is admitted, ahead of its offer, so
// that the answer does not wait for it: the pause after admission and the
// browser's own offer-making cover the host's gathering.
//
// Threads: start() only posts to the blocking pool; take() blocks and runs
// in a blocking job; release() never waits. The gatherer is closed on the
// blocking pool whichever way the session goes.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "rtc/peer_connection.hpp"
#include "wire/ice_server.hpp"

namespace velorin::session {

// The peer connection's configuration: the session's ICE servers as they
// are, and the UDP port on every IPv4 interface.
rtc::Configuration peer_configuration(const std::vector<wire::IceServer>& ice, std::uint16_t udp_port);

// At most this many sessions gather ahead of their offers at once, so that a
// burst of sign-ins is not a burst of ICE agents; the others gather when
// their offers come, as they always could.
inline constexpr int kMaxEarlyIce = 4;

class EarlyIce {
  struct Place {};  // only start() makes one, having counted it

 public:
  explicit EarlyIce(Place) {}
  ~EarlyIce();
  EarlyIce(const EarlyIce&) = delete;
  EarlyIce& operator=(const EarlyIce&) = delete;

  // Begins gathering on `pool`; none (nullptr) while kMaxEarlyIce others
  // exist. A failure is logged at debug level and leaves take() empty (the
  // peer connection then gathers on its own).
  static std::shared_ptr<EarlyIce> start(boost::asio::thread_pool& pool, rtc::Configuration config);
  // Waits until the start has run and takes the gatherer (at most once).
  std::unique_ptr<rtc::IceGatherer> take();
  // Lets go: an untaken gatherer is closed on the pool.
  static void release(boost::asio::thread_pool& pool, std::shared_ptr<EarlyIce> early);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  std::unique_ptr<rtc::IceGatherer> gatherer_;
};

}  // namespace velorin::session
