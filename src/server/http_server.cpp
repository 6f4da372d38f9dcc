#include "server/http_server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "async/spawn.hpp"
#include "platform/host_names.hpp"
#include "server/routes.hpp"
#include "session/session.hpp"
#include "session/warm_up.hpp"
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
// A request's header must be complete within this time of the server waiting
// for it (an idle keep-alive connection included), its body within the rest.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kBodyTimeout = std::chrono::seconds(20);
// How long a refused connection may take to read its answer.
constexpr auto kRefusalTimeout = std::chrono::seconds(2);

// A parse failure that deserves an answer: the peer sent something that is
// not an acceptable request. A peer that went away (or sent nothing at all)
// gets none.
bool malformed(const boost::system::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_target).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Answers with `status` and ends the connection: the answer is written, the
// sending side shut, and what the peer still sends is read and dropped for a
// moment so that the answer is not lost to a reset.
asio::awaitable<void> refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::status status,
                             unsigned version) {
  Response res(status, version == 10 ? 10 : 11);
  res.keep_alive(false);
  res.prepare_payload();
  boost::system::error_code ec;
  stream.expires_after(kRefusalTimeout);
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  buffer.clear();
  for (std::size_t drained = 0; !ec && drained < kBodyLimit * 4;) {
    drained += co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    buffer.clear();
  }
}

std::string shortened(std::string_view text) {
  constexpr std::size_t kMax = 200;
  return text.size() <= kMax ? std::string(text) : std::string(text.substr(0, kMax)) + "…";
}

using OwnNames = std::shared_ptr<const std::vector<std::string>>;

asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint remote, Gate::Pass entry,
                                       app::AppHandle app, OwnNames own_names) {
  beast::tcp_stream stream(std::move(socket));
  // Declared after the stream, so that it is released before the socket
  // closes (the gate's contract).
  auto pass = std::make_shared<Gate::Pass>(std::move(entry));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    stream.expires_after(kHeaderTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !plain_framing(parser.get())) {
      co_await refuse(stream, buffer, http::status::bad_request, parser.get().version());
      co_return;
    }
    if (!ec && !parser.is_done()) {
      stream.expires_after(kBodyTimeout);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      if (malformed(ec)) co_await refuse(stream, buffer, http::status::bad_request, 11);
      break;
    }
    Request req = parser.release();

    const std::string_view path = target_path(req.target());
    if ((path == "/" || path == "/ws") && !addressed_to_us(req, *own_names)) {
      logger.warn("отклонён запрос к {} по чужому имени: Host {}, адрес {}", path, shortened(req[http::field::host]),
                  peer_label(remote.address()));
      co_await refuse(stream, buffer, http::status::forbidden, req.version());
      co_return;
    }

    if (target_path(req.target()) == "/ws" && req.method() == http::verb::get && websocket::is_upgrade(req)) {
      if (!same_origin(req)) {
        logger.warn("отклонён вход на /ws со страницы другого сайта: Origin {}, Host {}, адрес {}",
                    shortened(req[http::field::origin]), shortened(req[http::field::host]),
                    peer_label(remote.address()));
        co_await refuse(stream, buffer, http::status::forbidden, req.version());
        co_return;
      }
      stream.expires_never();
      transport::WebSocket ws(std::move(stream));
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      ws.read_message_max(kMaxWsMessage);
      co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {           // no session, nothing logged
        pass->release();  // before the socket closes with `ws`
        co_return;
      }
      auto ex = ws.get_executor();  // before the socket moves into the task
      auto& sessions = app->executors->tasks();
      sessions.spawn(ex, serve_ws_session(std::move(ws), remote.address(), std::move(app), std::move(pass)),
                     "serve_ws_session");
      co_return;
    }

    if (target_path(req.target()) == "/") session::prepare_for_viewers(*app);
    Response res = route(req);
    const bool keep = res.keep_alive();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<void> serve_ws_session(transport::WebSocket ws, asio::ip::address remote, app::AppHandle app,
                                       std::shared_ptr<Gate::Pass> pass) {
  auto ice = app->config.ice_servers;
  std::function<void()> unsigned_end;
  if (pass) unsigned_end = [pass = std::move(pass)] { pass->release(); };
  auto t = transport::ws_transport(std::move(ws), std::move(unsigned_end));
  auto result = co_await session::run_session(peer_label(remote), std::move(ice), std::move(t), app,
                                              session::Admission::lan);
  if (!result) logger.warn("сессия завершилась с ошибкой: {}", result.error().display());
}

std::vector<std::string> own_host_names() {
  std::vector<std::string> names;
  auto add = [&names](std::string name) {
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.ends_with('.')) name.pop_back();
    if (!name.empty() && std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  };
  for (auto& name : platform::local_host_names()) add(std::move(name));
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string full(buf);
    add(full);
    add(full.substr(0, full.find('.')));  // the short name a local resolver may complete
  }
  return names;
}

asio::awaitable<Result<>> serve(tcp::acceptor acceptor, app::AppHandle app) {
  auto gate = Gate::make(Gate::limits_for(descriptor_limit()));
  auto own_names = std::make_shared<const std::vector<std::string>>(own_host_names());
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
    auto remote = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already
    auto pass = gate->enter(remote.address(), socket.native_handle());
    if (!pass) continue;  // its address holds its share: closed at once
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    spawn_detached(ex, serve_connection(std::move(socket), remote, std::move(*pass), app, own_names), "serve_connection");
  }
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return limit.rlim_cur;
}

}  // namespace velorin::server
