#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "async/executors.hpp"
#include "async/queue.hpp"
#include "async/sync.hpp"
#include "platform/sim.hpp"
#include "util/clock.hpp"
#include "async/semaphore.hpp"

namespace velorin::async {
namespace {

using namespace std::chrono_literals;

// Runs coroutines on a small runtime: several single-threaded contexts, so
// senders and receivers meet across threads as in the product.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 4) : pool_(threads, "test-worker", 2) {}
  template <typename T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(pool_.next(), std::move(a), asio::use_future).get();
  }
  // A context for one task; successive calls go round the contexts.
  asio::any_io_executor io() { return pool_.next(); }

 private:
  Executors pool_;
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
  auto one_context = rt.io();  // sends start in the order they were spawned
  for (int i = 0; i < 6; ++i) sends.push_back(asio::co_spawn(one_context, tx.send(i), asio::use_future));
  // The context runs its work in order: once this marker has run, every send
  // has started and the four that found no room are waiting.
  asio::post(one_context, asio::use_future).get();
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

// On one context the order of handlers shows whether a lock yielded: a free
// lock is taken at once, and a release wakes the waiter without handing it
// the lock, so the releasing task can take it again before the waiter runs
// (a hand-over would keep it held until the waiter's turn came).
TEST(Sync, AsyncMutexIsTakenByTheRunningTask) {
  Runtime rt(1);
  AsyncMutex<int> m(0);
  auto order = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&] { seen.push_back("posted"); });
    std::optional<AsyncMutex<int>::Guard> held;
    held.emplace(co_await m.lock());
    seen.push_back("locked");
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      seen.push_back("waiter");
    }, asio::detached);
    co_await asio::post(ex, asio::use_awaitable);  // the waiter is waiting now
    held.reset();
    {
      auto again = co_await m.lock();
      seen.push_back("again");
    }
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    co_return seen;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"locked", "posted", "again", "waiter"}));
}

// A wait given up (here by a timeout) takes nothing with it: the holder keeps
// the lock, and the next waiter gets it when the holder lets go.
TEST(Sync, AsyncMutexCancelledWaitHoldsNothing) {
  Runtime rt;
  AsyncMutex<int> m(7);
  std::optional<AsyncMutex<int>::Guard> held;
  rt.run([&]() -> asio::awaitable<void> { held.emplace(co_await m.lock()); }());
  EXPECT_FALSE(rt.run(clock::with_timeout(m.lock(), 20ms)).has_value());
  // The callable form: co_spawn keeps the lambda (and its captures) alive.
  auto next = asio::co_spawn(rt.io(), [&]() -> asio::awaitable<int> { co_return *co_await m.lock(); },
                             asio::use_future);
  EXPECT_EQ(next.wait_for(30ms), std::future_status::timeout) << "the lock is still held";
  held.reset();
  EXPECT_EQ(next.get(), 7);
}

TEST(Sync, SemaphoreLetsAFewThroughAndTheRestInOrder) {
  Runtime rt;
  AsyncSemaphore s(2);
  auto a = rt.run(s.acquire());
  auto b = std::optional(rt.run(s.acquire()));
  EXPECT_EQ(s.available(), 0u);
  // Waiters queue in the order they came (one context: they start in order).
  std::mutex m;
  std::vector<int> order;
  auto one_context = rt.io();
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(asio::co_spawn(one_context, [&, i]() -> asio::awaitable<void> {
      auto permit = co_await s.acquire();
      std::lock_guard lock(m);
      order.push_back(i);
    }, asio::use_future));
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(order.empty());
  b.reset();  // one permit back: the waiters pass one after the other
  for (auto& w : waiting) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(s.available(), 1u);
}

TEST(Sync, SemaphoreCancelledWaitTakesNothing) {
  Runtime rt;
  AsyncSemaphore s(1);
  std::optional<AsyncSemaphore::Permit> held(rt.run(s.acquire()));
  EXPECT_FALSE(rt.run(clock::with_timeout(s.acquire(), 20ms)).has_value());
  held.reset();
  EXPECT_EQ(s.available(), 1u);
  EXPECT_TRUE(rt.run(clock::with_timeout(s.acquire(), 1s)).has_value());
  EXPECT_EQ(s.available(), 1u) << "the permit went back when the result was dropped";
}

TEST(Blocking, ResultsComeBackToTheWaitersContext) {
  Runtime rt(2);
  asio::thread_pool pool(2);
  auto [answer, same_thread] = rt.run([&]() -> asio::awaitable<std::pair<int, bool>> {
    auto before = std::this_thread::get_id();
    int v = co_await run_blocking(pool, [] {
      std::this_thread::sleep_for(10ms);
      return 42;
    });
    co_return std::pair{v, before == std::this_thread::get_id()};
  }());
  EXPECT_EQ(answer, 42);
  EXPECT_TRUE(same_thread);
  EXPECT_THROW(rt.run([&]() -> asio::awaitable<int> {
    co_return co_await run_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
  }()), std::runtime_error);
  pool.join();
}

long open_descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Work landing on a context for the first time (a timer, a socket) opens no
// descriptor: a long-running host holds as many after its thousandth session
// as after its first.
TEST(Executors, FirstTimerOnEachContextOpensNoDescriptor) {
  Executors pool(4, "test-worker", 1);
  const long before = open_descriptors();
  for (std::size_t i = 0; i < pool.size(); ++i) {
    asio::co_spawn(pool.next(), []() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }, asio::use_future).get();
  }
  // Not equal: a descriptor the sanitizer runtime held at the first count
  // may be closed by now; none may have been added.
  EXPECT_LE(open_descriptors(), before);
}

// Many short timeouts racing their operations on several threads: the race
// that corrupts memory when a coroutine resumes on another thread.
TEST(Clock, TimeoutRacesOnManyContexts) {
  Runtime rt(6);
  std::vector<std::future<int>> done;
  for (int k = 0; k < 1500; ++k) {
    auto [tx, rx] = make_queue<int>(4);
    done.push_back(asio::co_spawn(rt.io(), [](Receiver<int> r, int k) -> asio::awaitable<int> {
      int got = 0;
      for (int i = 0; i < 4; ++i) {
        auto v = co_await clock::with_timeout(r.receive(), std::chrono::microseconds(100 + (k % 7) * 50));
        if (v && *v) ++got;
      }
      co_return got;
    }(std::move(rx), k), asio::use_future));
    asio::post(rt.io(), [tx = std::move(tx)]() mutable {
      for (int i = 0; i < 4; ++i) tx.try_send(i);
    });
  }
  int total = 0;
  for (auto& d : done) total += d.get();
  EXPECT_GT(total, 0);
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
