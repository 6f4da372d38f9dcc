#pragma once
// The async runtime: one io_context run by a pool of worker threads (one per
// core), and a separate pool for blocking work. Built by main before the
// thread "velorin-runtime" starts; lives until the process ends.
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/config.hpp"
#include "ui/ui_state.hpp"
#include "util/error.hpp"

namespace velorin::app {

namespace asio = boost::asio;

class Runtime {
 public:
  // `workers` 0: one per online processor.
  static Result<std::unique_ptr<Runtime>> build(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }

 private:
  explicit Runtime(unsigned blocking_threads);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// The body of the thread "velorin-runtime": runs async_main to its end, then
// ends the process with status 0, or logs the error and ends it with 1.
[[noreturn]] void runtime_thread(std::unique_ptr<Runtime> rt, config::Config cfg, ui::UiHandle ui);

asio::awaitable<Result<>> async_main(Runtime& rt, config::Config cfg, ui::UiHandle ui);

// "1.2.3.4:80" or "[::1]:80"; host names are not resolved.
Result<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace velorin::app
