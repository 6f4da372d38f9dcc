#include "async/executors.hpp"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

namespace velorin::async {

Executors::Executors(unsigned workers, const char* thread_name, unsigned blocking) : blocking_(blocking) {
  if (workers == 0) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    workers = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  for (unsigned i = 0; i < workers; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
    // A context makes its reactor (an epoll, an eventfd and a timerfd) with
    // its first timer or socket and keeps it. Made here, the descriptors a
    // host holds do not creep up as sessions land on contexts not used yet.
    asio::steady_timer{*contexts_.back()};
  }
  for (auto& ctx : contexts_) {
    threads_.emplace_back([io = ctx.get(), thread_name] {
      pthread_setname_np(pthread_self(), thread_name);
      io->run();
    });
  }
}

Executors::~Executors() {
  tasks_.cancel_and_wait();
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.join();
  if (dialogs_) dialogs_->join();
}

asio::any_io_executor Executors::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

}  // namespace velorin::async
