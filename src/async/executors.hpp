#pragma once
// The async runtime's workers: one io_context per worker thread, and a pool
// for blocking work.
//
// Why not one io_context shared by all workers: a coroutine must resume on the
// thread it suspended on. clang caches the address of thread-local variables
// across co_await (Asio keeps its per-thread allocation caches there), so a
// coroutine resumed on another thread corrupts memory. Each task therefore
// lives on one context, one thread, for its whole life; tasks on different
// contexts talk through queues and signals that post to the waiter's own
// context. No strands are needed: a context is already serial.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/task_group.hpp"

namespace velorin::async {

namespace asio = boost::asio;

class Executors {
 public:
  // `workers` 0: one per online processor. Threads are named `thread_name`.
  // Each context holds its reactor's three descriptors from here on.
  // `blocking` threads do short blocking work (peer-connection set-up with
  // its name look-ups, starting and stopping capture); work that may block
  // for as long as a person takes to answer (the approval dialog) has a
  // thread of its own, so it never holds up the rest.
  explicit Executors(unsigned workers = 0, const char* thread_name = "velorin-worker", unsigned blocking = 4);
  ~Executors();
  Executors(const Executors&) = delete;
  Executors& operator=(const Executors&) = delete;

  // The first context (where the async main runs).
  asio::io_context& main() { return *contexts_.front(); }
  // The next context in turn, for a new independent task.
  asio::any_io_executor next();
  std::size_t size() const { return contexts_.size(); }
  asio::thread_pool& blocking() { return blocking_; }
  // The independent tasks that use the contexts and the pools (viewers'
  // sessions and what runs beside them): cancelled and waited for first when
  // the executors are destroyed, while contexts and pools still run.
  TaskGroup& tasks() { return tasks_; }
  // One thread for the approval dialogs, which the session shows one at a
  // time; started with the first dialog, so a host that never shows one
  // never has it. Any thread.
  asio::thread_pool& dialogs() {
    std::call_once(dialogs_started_, [this] { dialogs_.emplace(1); });
    return *dialogs_;
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  asio::thread_pool blocking_;
  std::once_flag dialogs_started_;
  std::optional<asio::thread_pool> dialogs_;
  TaskGroup tasks_;
};

namespace detail {
template <typename R, typename Fn, typename Token>
auto run_blocking_op(asio::thread_pool& pool, Fn fn, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr, std::optional<R>)>(
      [&pool](auto handler, Fn f) {
        auto ex = asio::get_associated_executor(handler, asio::system_executor());
        asio::post(pool, [h = std::move(handler), f = std::move(f), ex]() mutable {
          std::exception_ptr ep;
          std::optional<R> result;
          try {
            result.emplace(f());
          } catch (...) {
            ep = std::current_exception();
          }
          asio::post(ex, [h = std::move(h), ep, result = std::move(result)]() mutable {
            std::move(h)(ep, std::move(result));
          });
        });
      },
      token, std::move(fn));
}
}  // namespace detail

// Runs `fn` (which blocks) on `pool` and resumes the caller with its result on
// the caller's own context; an exception from `fn` is rethrown there. No
// coroutine ever runs on the pool.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_blocking(asio::thread_pool& pool, Fn fn) {
  using R = std::invoke_result_t<Fn>;
  auto result = co_await detail::run_blocking_op<R>(pool, std::move(fn), asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace velorin::async
