#include "cloud/relay_socket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "util/clock.hpp"

namespace velorin::cloud {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The TCP stream under the relay's WebSocket. It differs from Beast's in one
// thing: the WebSocket's teardown (after the close frames, waiting for the
// server to end TCP, and under TLS for its close_notify) ends after
// kCloseLimit. Beast's own time limits do not cover a teardown that a read
// started, and a server that answers a close and then keeps TCP open would
// otherwise hold the read, and the attempt, for ever.
class RelayTcp : public beast::tcp_stream {
 public:
  using beast::tcp_stream::tcp_stream;

  // Closes the socket kCloseLimit from now, unless the stream is gone first.
  void limit_close() {
    if (close_limited_) return;
    close_limited_ = true;
    close_timer_.expires_after(kCloseLimit);
    close_timer_.async_wait([this, alive = std::weak_ptr<char>(alive_)](boost::system::error_code ec) {
      if (ec || alive.expired()) return;
      gave_up_closing_ = true;
      boost::system::error_code ignored;
      socket().close(ignored);
    });
  }
  bool gave_up_closing() const { return gave_up_closing_; }

 private:
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  asio::steady_timer close_timer_{get_executor()};
  bool close_limited_ = false;
  bool gave_up_closing_ = false;
};

// A teardown cut short by the limit counts as done: the WebSocket then ends
// the read with what it was closing for (the server's close, or the fault it
// found in a frame) rather than with the aborted wait.
template <class Handler>
auto forgiving(RelayTcp& s, Handler&& handler) {
  auto ex = asio::get_associated_executor(handler, s.get_executor());
  return asio::bind_executor(ex, [&s, h = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
    if (s.gave_up_closing()) ec = {};
    std::move(h)(ec);
  });
}

// Found by the WebSocket stream through argument-dependent lookup; more
// specialised than Beast's own overloads, so these are the ones it calls.
template <class Handler>
void async_teardown(beast::role_type role, RelayTcp& s, Handler&& handler) {
  s.limit_close();
  websocket::async_teardown(role, s.socket(), forgiving(s, std::forward<Handler>(handler)));
}

template <class Handler>
void async_teardown(beast::role_type role, ssl::stream<RelayTcp>& s, Handler&& handler) {
  s.next_layer().limit_close();
  beast::async_teardown(role, s, forgiving(s.next_layer(), std::forward<Handler>(handler)));
}

namespace {

using PlainWs = websocket::stream<RelayTcp>;
// Asio's TLS stream rather than Beast's wrapper: with clang 16 the wrapper's
// two teardown overloads are ambiguous.
using TlsWs = websocket::stream<ssl::stream<RelayTcp>>;

inline auto use_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool is_clean_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

template <typename Ws>
class Socket final : public RelaySocket {
 public:
  template <typename... Args>
  explicit Socket(std::shared_ptr<ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }

  asio::awaitable<Result<>> write_text(std::string_view text) override {
    boost::system::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text.data(), text.size()), use_ec(ec));
    if (ec) co_return fail(Error::from(ec).context("не удалось отправить серверу"));
    co_return Result<>{};
  }

  asio::awaitable<ReadResult> read() override {
    buffer_.clear();
    boost::system::error_code ec;
    co_await ws_.async_read(buffer_, use_ec(ec));
    if (!ec) co_return ReadResult{Frame{ws_.got_text(), beast::buffers_to_string(buffer_.data())}, {}};
    // The server's close frame ends the connection cleanly, however the
    // handshake after it went.
    if (close_received_) co_return ReadResult{std::nullopt, Result<>{}};
    if (is_clean_end(ec) && !ws_.is_message_done())
      co_return ReadResult{std::nullopt, fail(Error::from(ec).context("связь с сервером прервалась посреди сообщения"))};
    if (is_clean_end(ec)) co_return ReadResult{std::nullopt, Result<>{}};
    co_return ReadResult{std::nullopt, fail(Error::from(ec).context("связь с сервером прервалась"))};
  }

  void on_control(std::function<void()> fn) override {
    ws_.control_callback([this, fn = std::move(fn)](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        close_received_ = true;
      } else {
        fn();
      }
    });
  }

  void drop() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  std::shared_ptr<ssl::context> ctx_;  // outlives the stream that uses it
  Ws ws_;
  beast::flat_buffer buffer_;
  bool close_received_ = false;
};

// The reason OpenSSL gives for refusing the server's certificate, if any.
std::optional<std::string> verify_failure(SSL* ssl) {
  long v = SSL_get_verify_result(ssl);
  if (v == X509_V_OK) return std::nullopt;
  return std::string(X509_verify_cert_error_string(v));
}

// The certificate must name `host`: as an IP address when it is one, else as
// a DNS name (which also goes out as SNI).
Result<> expect_name(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return fail("не удалось задать адрес для проверки сертификата");
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
    return fail("не удалось задать имя сервера для TLS");
  return {};
}

}  // namespace

Result<WsAddress> parse_ws_address(std::string_view url) {
  WsAddress a;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    a.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail("адрес сервера должен начинаться с ws:// или wss://: \"{}\"", url);
  }
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  a.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  a.authority = std::string(authority);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("в адресе сервера не закрыта скобка: \"{}\"", url);
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return fail("лишнее после адреса сервера: \"{}\"", url);
    if (!after.empty()) port = after.substr(1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("в адресе сервера нет имени: \"{}\"", url);
  a.host = std::string(host);
  a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
  return a;
}

namespace {

// The steps of a connect. The socket is made in `made` as soon as it exists,
// so that the time limit can close it: no step here has to answer a
// cancellation for the limit to end it.
asio::awaitable<Result<>> connect_steps(const WsAddress& address, const std::string& url, tcp::resolver& resolver,
                                        std::unique_ptr<RelaySocket>& made) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;

  auto endpoints = co_await resolver.async_resolve(address.host, address.port, use_ec(ec));
  if (ec) co_return fail(Error::from(ec).context(fmt::format("не удалось найти сервер {}", address.host)));

  auto handshake = [&](auto& ws) -> asio::awaitable<Result<>> {
    boost::system::error_code hec;
    co_await ws.async_handshake(address.authority, address.target, use_ec(hec));
    if (hec) co_return fail(Error::from(hec).context(fmt::format("сервер {} не принял WebSocket", url)));
    co_return Result<>{};
  };
  const auto connect_error = [&](const boost::system::error_code& e) {
    return Error::from(e).context(fmt::format("не удалось подключиться к {}", url));
  };

  if (!address.tls) {
    auto owned = std::make_unique<Socket<PlainWs>>(nullptr, ex);
    auto& s = *owned;
    made = std::move(owned);
    co_await beast::get_lowest_layer(s.ws()).async_connect(endpoints, use_ec(ec));
    if (ec) co_return fail(connect_error(ec));
    co_return co_await handshake(s.ws());
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
  ctx->set_verify_mode(ssl::verify_peer);
  auto owned = std::make_unique<Socket<TlsWs>>(ctx, ex, *ctx);
  auto& s = *owned;
  made = std::move(owned);
  SSL* native = s.ws().next_layer().native_handle();
  if (auto named = expect_name(native, address.host); !named) co_return fail(named.error());
  co_await beast::get_lowest_layer(s.ws()).async_connect(endpoints, use_ec(ec));
  if (ec) co_return fail(connect_error(ec));
  co_await s.ws().next_layer().async_handshake(ssl::stream_base::client, use_ec(ec));
  if (ec) {
    Error e = Error::from(ec);
    if (auto why = verify_failure(native)) e = Error(*why).context(e.message());
    co_return fail(std::move(e).context(fmt::format("TLS с {} не установлен", address.host)));
  }
  co_return co_await handshake(s.ws());
}

// Waits until the deadline, then ends whatever step is under way.
asio::awaitable<void> stop_at(clock::time_point deadline, tcp::resolver& resolver, std::unique_ptr<RelaySocket>& made) {
  co_await clock::sleep_until(deadline);
  resolver.cancel();
  if (made) made->drop();
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<RelaySocket>>> RelaySocket::connect(std::string url) {
  using namespace asio::experimental::awaitable_operators;
  auto address = parse_ws_address(url);
  if (!address) co_return fail(address.error());
  tcp::resolver resolver(co_await asio::this_coro::executor);
  std::unique_ptr<RelaySocket> made;
  // The limit counts from before the first step: a server that sees the
  // connection has it already running.
  const auto deadline = clock::now() + kConnectLimit;
  auto r = co_await (connect_steps(*address, url, resolver, made) || stop_at(deadline, resolver, made));
  if (r.index() == 1)
    co_return fail("не удалось подключиться к {}: нет ответа за {} с", url,
                   std::chrono::duration_cast<std::chrono::seconds>(kConnectLimit).count());
  if (auto& steps = std::get<0>(r); !steps) co_return fail(steps.error());
  co_return std::move(made);
}

}  // namespace velorin::cloud
