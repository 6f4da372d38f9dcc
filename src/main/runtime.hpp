#pragma once
// The async runtime (worker contexts, one per core, and the blocking pool),
// built by main before the thread "velorin-runtime" starts; it lives until
// the process ends.
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/executors.hpp"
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

  async::Executors& executors() { return *executors_; }

 private:
  Runtime() = default;
  std::unique_ptr<async::Executors> executors_;
};

// The body of the thread "velorin-runtime": runs async_main to its end, then
// ends the process with status 0, or logs the error and ends it with 1.
[[noreturn]] void runtime_thread(std::unique_ptr<Runtime> rt, config::Config cfg, ui::UiHandle ui);

asio::awaitable<Result<>> async_main(Runtime& rt, config::Config cfg, ui::UiHandle ui);

// "1.2.3.4:80" or "[::1]:80"; host names are not resolved.
Result<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace velorin::app
