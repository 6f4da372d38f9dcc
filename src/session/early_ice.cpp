/*
 * Starts ICE gathering on the blocking pool before the offer arrives, and lets one taker collect
 * the gatherer. A process-wide counter caps live instances. The posted job stores the gatherer, or
 * nothing on failure, under the mutex and sets done_. take() blocks on the condition variable, and
 * release() posts a take() whose result is dropped on the pool.
 */
#include "session/early_ice.hpp"

#include <atomic>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "util/log.hpp"

namespace velorin::session {
namespace {
const log::Target logger("velorin::session");
}

rtc::Configuration peer_configuration(const std::vector<wire::IceServer>& ice, std::uint16_t udp_port) {
  rtc::Configuration conf;
  for (const auto& s : ice) conf.ice_servers.push_back({s.urls, s.username, s.credential});
  conf.listen_address = fmt::format("0.0.0.0:{}", udp_port);
  return conf;
}

namespace {
std::atomic<int> g_live{0};
}

EarlyIce::~EarlyIce() { g_live.fetch_sub(1); }

std::shared_ptr<EarlyIce> EarlyIce::start(boost::asio::thread_pool& pool, rtc::Configuration config) {
  // fetch_add returns the prior count: with four alive, a fifth start sees 4, undoes its increment
  // and returns null.
  if (g_live.fetch_add(1) >= kMaxEarlyIce) {
    g_live.fetch_sub(1);
    return nullptr;
  }
  auto early = std::make_shared<EarlyIce>(Place{});
  boost::asio::post(pool, [early, config = std::move(config)] {
    auto gatherer = rtc::IceGatherer::start(config);
    if (!gatherer) logger.debug("ICE заранее не начат: {}", gatherer.error().message);
    std::lock_guard lock(early->mutex_);
    if (gatherer) early->gatherer_ = std::move(*gatherer);
    // done_ is set even when the start failed, so take() never waits forever; it then returns
    // null.
    early->done_ = true;
    early->ready_.notify_all();
  });
  return early;
}

std::unique_ptr<rtc::IceGatherer> EarlyIce::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return done_; });
  // Moving from the unique_ptr leaves it null, so a second take() returns null.
  return std::move(gatherer_);
}

void EarlyIce::release(boost::asio::thread_pool& pool, std::shared_ptr<EarlyIce> early) {
  if (!early) return;
  // Jobs run in the order they were posted: the start has begun before this
  // one, so waiting for it here holds no other job back.
  boost::asio::post(pool, [early = std::move(early)] { early->take().reset(); });
}

}  // namespace velorin::session
