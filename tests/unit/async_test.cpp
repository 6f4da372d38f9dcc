#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/sim.hpp"
#include "util/clock.hpp"
#include "util/queue.hpp"
#include "util/sync.hpp"

namespace velorin::async {
namespace {

using namespace std::chrono_literals;

// Runs coroutines on a small multi-threaded runtime and waits for them.
class Runtime {
 public:
  explicit Runtime(int threads = 4) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <typename T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

TEST(Queue, DrainsBeforeTheEndAfterSendersGo) {
  Runtime rt;
  auto [tx, rx] = make_queue<int>(64);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(i));
  tx.reset();
  auto got = rt.run([](Receiver<int>& r) -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    for (int i = 0; i < 5; ++i) out.push_back(co_await r.receive());
    co_return out;
  }(rx));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{0, 1, 2, std::nullopt, std::nullopt}));
}

TEST(Queue, SendsFailOnceTheReceiverIsGone) {
  Runtime rt;
  auto [tx, rx] = make_queue<std::string>(1);
  ASSERT_TRUE(tx.try_send("a"));
  // A sender waiting on the full queue learns of the receiver's end.
  auto waiting = asio::co_spawn(rt.io(), tx.send("b"), asio::use_future);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  rx.reset();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(rt.run(tx.send("c")));
  EXPECT_FALSE(tx.try_send("d"));
  EXPECT_TRUE(tx.receiver_gone());
}

TEST(Queue, BoundedSendersWaitInOrder) {
  Runtime rt;
  auto [tx, rx] = make_queue<int>(2);
  std::vector<std::future<bool>> sends;
  for (int i = 0; i < 6; ++i) {
    sends.push_back(asio::co_spawn(rt.io(), tx.send(i), asio::use_future));
    std::this_thread::sleep_for(2ms);  // fix the arrival order
  }
  EXPECT_EQ(rx.size(), 2u);
  std::vector<int> got;
  for (int i = 0; i < 6; ++i) got.push_back(*rt.run(rx.receive()));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (auto& s : sends) EXPECT_TRUE(s.get());
}

TEST(Queue, ManyThreadsLoseNothing) {
  Runtime rt(6);
  auto [tx, rx] = make_queue<int>(8);
  constexpr int kSenders = 8, kEach = 2000;
  for (int s = 0; s < kSenders; ++s)
    asio::co_spawn(rt.io(), [](Sender<int> t, int base) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) co_await t.send(base + i);
    }(tx, s * kEach), asio::detached);
  tx.reset();
  auto sum = rt.run([](Receiver<int>& r) -> asio::awaitable<long> {
    long total = 0;
    while (auto v = co_await r.receive()) total += *v;
    co_return total;
  }(rx));
  long n = kSenders * kEach;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Queue, CancelledReceiveLeavesTheQueueUsable) {
  Runtime rt;
  auto [tx, rx] = make_queue<int>(0);
  auto r = rt.run(clock::with_timeout(rx.receive(), 30ms));
  EXPECT_FALSE(r.has_value()) << "timed out";
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(rt.run(rx.receive()), 7);
}

TEST(Queue, CancelledSendDropsItsItem) {
  Runtime rt;
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto r = rt.run(clock::with_timeout(tx.send(2), 30ms));
  EXPECT_FALSE(r.has_value());
  ASSERT_TRUE(tx.try_send(3) == false);  // still full
  EXPECT_EQ(rt.run(rx.receive()), 1);
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(rt.run(rx.receive()), 3);
}

TEST(Sync, OneShotFiresOnSignalOrDrop) {
  Runtime rt;
  {
    auto [tx, rx] = make_one_shot();
    tx.fire();
    rt.run(rx.wait());
  }
  {
    auto [tx, rx] = make_one_shot();
    auto w = asio::co_spawn(rt.io(), rx.wait(), asio::use_future);
    EXPECT_EQ(w.wait_for(20ms), std::future_status::timeout);
    { auto gone = std::move(tx); }
    w.get();
  }
  auto [tx, rx] = make_one_shot();
  { auto gone = std::move(rx); }
  tx.fire();  // nobody listens: nothing happens
}

TEST(Sync, AsyncMutexSerialises) {
  Runtime rt(6);
  AsyncMutex<long> m(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::future<void>> done;
  for (int t = 0; t < 16; ++t)
    done.push_back(asio::co_spawn(rt.io(), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto g = co_await m.lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        long v = *g;
        if (i % 50 == 0) co_await clock::sleep_for(1ms);  // held across a wait
        *g = v + 1;
        inside.fetch_sub(1);
      }
    }, asio::use_future));
  for (auto& d : done) d.get();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(rt.run([&]() -> asio::awaitable<long> { co_return *co_await m.lock(); }()), 16 * 200);
}

TEST(Clock, SleepsFollowADrivenClock) {
  Runtime rt;
  auto start = std::chrono::steady_clock::now();
  auto sleeper = asio::co_spawn(rt.io(), clock::sleep_for(std::chrono::minutes(30)), asio::use_future);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sleeper.wait_for(0s), std::future_status::timeout);
  platform::sim::advance_clock(std::chrono::minutes(31));
  sleeper.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace velorin::async
