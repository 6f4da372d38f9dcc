#pragma once
// A group of independent tasks (a viewer's session, the pump beside it) that
// nobody awaits one by one, but that must all have ended before the worker
// contexts and the blocking pool go away.
//
// Ending the group cancels each member with asio's terminal cancellation,
// delivered on the member's own context, and waits until every member has
// run to its end there. A member waiting for a job on a blocking pool is not
// interrupted: it resumes when the job returns and unwinds from its next
// `co_await`. So a member's coroutine frame is never destroyed while it is
// suspended, and never while a job may still write into it.
//
// Threads: `spawn` and `size` from any thread. `cancel_and_wait` blocks and
// must not run on one of the members' contexts; it is meant for the owner of
// the contexts while they still run. Ownership: the group outlives its
// members (Executors owns one and ends it before its contexts stop).
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace velorin::async {

namespace asio = boost::asio;

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on `ex` as a member. Once the group is ending the task is
  // not started (its frame is dropped before it ran) and false comes back.
  // An exception that escapes a member is logged under `what`, except the
  // cancellation the group itself asked for.
  template <typename Awaitable>
  bool spawn(asio::any_io_executor ex, Awaitable task, const char* what) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (ending_) return false;
      id = next_id_++;
      members_.emplace(id, Member{ex, signal});
    }
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [this, id, what, ex](std::exception_ptr ep, auto&&...) {
                     finished(id, ex, ep, what);
                   }));
    return true;
  }

  // Cancels every member and returns once all have ended; later spawns are
  // refused. Idempotent.
  void cancel_and_wait();

  // Members still running.
  std::size_t size() const;

 private:
  struct Member {
    asio::any_io_executor ex;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  // On the member's own context, from its completion.
  void finished(std::uint64_t id, const asio::any_io_executor& ex, std::exception_ptr ep, const char* what);
  // On the member's own context: cancels it unless it has ended already.
  void cancel(std::uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable empty_;
  std::unordered_map<std::uint64_t, Member> members_;
  std::uint64_t next_id_ = 0;
  bool ending_ = false;
};

}  // namespace velorin::async
