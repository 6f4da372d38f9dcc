/*
 * Builds the worker executors, then runs async_main on the main executor from the thread
 * "velorin-runtime", which blocks until that coroutine finishes and ends the process with its
 * outcome. async_main logs the settings, runs the permission step, kills leftover ffmpeg children,
 * keeps the system awake with caffeinate, builds the shared application state, starts the optional
 * cloud task, and finally opens the listening socket and hands it to the HTTP server. When the
 * port cannot be opened but a cloud URL is set, it waits forever instead of failing.
 */
#include "main/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "app/lockout.hpp"
#include "cloud/cloud_task.hpp"
#include "input/input_state.hpp"
#include "main/permissions.hpp"
#include "platform/programs.hpp"
#include "server/http_server.hpp"
#include "system/system.hpp"
#include "util/exit.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "async/spawn.hpp"

namespace velorin::app {
namespace {
const log::Target logger("velorin");
}

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned workers) {
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    // Three threads for short blocking work: a session's set-up, capture start
    // and stop, and the close of a replaced session's peer connection. The
    // approval dialog has its own thread.
    rt->executors_ = std::make_unique<async::Executors>(workers, "velorin-worker", 3);
  } catch (const std::system_error& e) {
    // A thread that cannot be started surfaces here as an error for main to print.
    return fail("не удалось запустить среду выполнения: {}", e.what());
  }
  return rt;
}

Runtime::~Runtime() = default;

void runtime_thread(std::unique_ptr<Runtime> rt, config::Config cfg, ui::UiHandle ui) {
  std::promise<Result<>> done;
  auto result = done.get_future();
  // The reference the coroutine holds stays valid: `rt` lives on this frame, and this function
  // only leaves by ending the process.
  Runtime& r = *rt;
  asio::co_spawn(r.executors().main(), async_main(r, std::move(cfg), std::move(ui)),
                 [&done](std::exception_ptr ep, Result<> res) {
                   // An exception is turned into an error result, so the promise always gets a
                   // value and the wait below always ends.
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       res = fail("{}", e.what());
                     }
                   }
                   done.set_value(std::move(res));
                 });
  // Blocks this thread until async_main completes.
  auto res = result.get();
  if (res) exit_process(0);
  logger.error("{}", res.error().display());
  exit_process(1);
}

asio::awaitable<Result<>> async_main(Runtime& rt, config::Config cfg, ui::UiHandle ui) {
  logger.info("Velorin 0.1.0: порт {}, экран {}, {} fps, ширина {}, битрейт {}", cfg.port, cfg.screen, cfg.fps,
              cfg.width, cfg.bitrate);
  permission_step();

  // ffmpeg children of an earlier run that outlived it (re-parented to 1).
  system::run_and_wait("/usr/bin/pkill", {"-9", "-P", "1", "-f", "ffmpeg.*rtp://127\\.0\\.0\\.1:"});

  // caffeinate's -i and -s keep idle and system sleep away, and -w ends it when this process's id
  // goes away.
  auto caffeinate =
      process::spawn(platform::program_path("/usr/bin/caffeinate"), {"-i", "-s", "-w", std::to_string(::getpid())});
  if (caffeinate) {
    // Reaped in the background so that its exit leaves no zombie.
    process::reap_in_background(*caffeinate);
    logger.info("caffeinate: сон системы отключён, пока работает агент");
  } else {
    logger.warn("не удалось запустить caffeinate: {}", caffeinate.error().display());
  }

  auto input = std::make_shared<input::InputState>(static_cast<std::size_t>(cfg.screen));
  // These are copied out before `cfg` is moved into the application state.
  const auto port = cfg.port;
  const std::string listen_text = fmt::format("{}:{}", cfg.bind, cfg.port);
  const std::string bind_text = cfg.bind;
  const std::optional<std::string> cloud_url = cfg.cloud_url;
  const bool relay = cloud_url.has_value();
  auto app = std::make_shared<app::AppState>(std::move(cfg), std::move(ui), std::move(input),
                                                 &rt.executors());
  if (cloud_url) spawn_detached(rt.executors().next(), cloud::cloud_task(*cloud_url, app), "cloud_task");

  auto listen = parse_socket_address(listen_text);
  if (!listen)
    co_return fail(std::move(listen.error())
                       .context(fmt::format("неверное значение VELORIN_BIND={}: адрес {}", bind_text, listen_text)));

  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(listen->protocol(), ec);
  // Each step runs only while `ec` is clear, so `ec` holds the first failure of the chain.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (!relay)
      co_return fail(Error::from(ec).context(
          fmt::format("не удалось открыть адрес {} (VELORIN_BIND и VELORIN_PORT)", listen_text)));
    logger.warn("локальная сеть недоступна: порт {} занят ({}); работаю только через облако", port, ec.message());
    // A timer due at the latest time point never fires, so this coroutine never returns and the
    // runtime thread never ends the process while the cloud task serves viewers.
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return Result<>{};
  }
  logger.info("Открой в браузере: http://<ip-мака>:{}", port);
  co_return co_await server::serve(std::move(acceptor), app);
}

// Splits at the last colon, so "[::1]:80" gives host "[::1]" and port "80", and the brackets are
// stripped before the IPv6 parse; a host without brackets must be an IPv4 literal, so "::1:80"
// fails.
Result<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  const Error syntax("invalid socket address syntax");
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(syntax);
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  auto port = config::parse_number(port_text, 65535);
  // The port is refused when parse_number rejects it or when it is written with a leading '+'.
  if (!port || port_text.starts_with('+')) return fail(syntax);
  boost::system::error_code ec;
  asio::ip::address address;
  if (host.starts_with('[') && host.ends_with(']')) {
    address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return fail(syntax);
  return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(*port));
}

}  // namespace velorin::app
