#include "async/task_group.hpp"

#include <vector>

#include <boost/system/system_error.hpp>

#include "util/log.hpp"

namespace velorin::async {
namespace {

bool cancelled(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

TaskGroup::~TaskGroup() { cancel_and_wait(); }

void TaskGroup::cancel_and_wait() {
  std::unique_lock lock(mutex_);
  ending_ = true;
  std::vector<std::pair<std::uint64_t, asio::any_io_executor>> running;
  for (const auto& [id, m] : members_) running.emplace_back(id, m.ex);
  lock.unlock();
  // A cancellation signal belongs to its member's context: emitted there.
  for (const auto& [id, ex] : running) asio::post(ex, [this, id = id] { cancel(id); });
  lock.lock();
  empty_.wait(lock, [this] { return members_.empty(); });
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

void TaskGroup::cancel(std::uint64_t id) {
  std::shared_ptr<asio::cancellation_signal> signal;
  {
    std::lock_guard lock(mutex_);
    auto it = members_.find(id);
    if (it == members_.end()) return;  // ended meanwhile
    signal = it->second.signal;
  }
  // Only this context touches the member's signal, so the member cannot end
  // while the signal is emitted.
  signal->emit(asio::cancellation_type::terminal);
}

void TaskGroup::finished(std::uint64_t id, const asio::any_io_executor& ex, std::exception_ptr ep, const char* what) {
  std::shared_ptr<asio::cancellation_signal> signal;
  bool ending = false;
  {
    std::lock_guard lock(mutex_);
    auto it = members_.find(id);
    if (it != members_.end()) {
      signal = std::move(it->second.signal);
      members_.erase(it);
    }
    ending = ending_;
  }
  if (ep && !(ending && cancelled(ep))) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log::Target("velorin").error("задача {} прервана: {}", what, e.what());
    } catch (...) {
      log::Target("velorin").error("задача {} прервана", what);
    }
  }
  // The coroutine's cancellation state lives inside the signal until its
  // frame is gone, which happens after this handler returns: the signal is
  // released by a later handler on the same context.
  asio::post(ex, [signal = std::move(signal)] {});
  std::lock_guard lock(mutex_);
  if (members_.empty()) empty_.notify_all();
}

}  // namespace velorin::async
