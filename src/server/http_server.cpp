#include "server/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "async/spawn.hpp"
#include "server/routes.hpp"
#include "session/session.hpp"
#include "util/log.hpp"

namespace velorin::server {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

const log::Target logger("velorin");

// Requests carry no bodies worth having; headers stay small.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 16 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(30);

asio::awaitable<void> serve_connection(tcp::socket socket, app::AppHandle app) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(kRequestTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    Request req = parser.release();

    if (target_path(req.target()) == "/ws" && req.method() == http::verb::get && websocket::is_upgrade(req)) {
      stream.expires_never();
      transport::WebSocket ws(std::move(stream));
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      ws.read_message_max(kMaxWsMessage);
      co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // no session, nothing logged
      auto ex = ws.get_executor();  // before the socket moves into the task
      spawn_detached(ex, serve_ws_session(std::move(ws), remote.address(), std::move(app)), "serve_ws_session");
      co_return;
    }

    Response res = route(req);
    const bool keep = res.keep_alive();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<void> serve_ws_session(transport::WebSocket ws, asio::ip::address remote, app::AppHandle app) {
  auto ice = app->config.ice_servers;
  auto t = transport::ws_transport(std::move(ws));
  auto result = co_await session::run_session(peer_label(remote), std::move(ice), std::move(t), app, false, false);
  if (!result) logger.warn("сессия завершилась с ошибкой: {}", result.error().display());
}

asio::awaitable<Result<>> serve(tcp::acceptor acceptor, app::AppHandle app) {
  for (;;) {
    boost::system::error_code ec;
    // Each connection lives on one worker context for its whole life.
    tcp::socket socket =
        co_await acceptor.async_accept(app->executors->next(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Running out of descriptors is passing trouble, not the end of the server.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        co_await clock::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      co_return fail(Error::from(ec));
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    spawn_detached(ex, serve_connection(std::move(socket), app), "serve_connection");
  }
}

}  // namespace velorin::server
