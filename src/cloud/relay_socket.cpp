#include "cloud/relay_socket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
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

namespace velorin::cloud {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
// Asio's TLS stream rather than Beast's wrapper: with clang 16 the wrapper's
// two teardown overloads are ambiguous.
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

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
    if (is_clean_end(ec)) co_return ReadResult{std::nullopt, Result<>{}};
    co_return ReadResult{std::nullopt, fail(Error::from(ec).context("связь с сервером прервалась"))};
  }

  void on_control(std::function<void()> fn) override {
    ws_.control_callback([fn = std::move(fn)](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) fn();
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

asio::awaitable<Result<std::unique_ptr<RelaySocket>>> RelaySocket::connect(std::string url) {
  auto address = parse_ws_address(url);
  if (!address) co_return fail(address.error());
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;

  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(address->host, address->port, use_ec(ec));
  if (ec) co_return fail(Error::from(ec).context(fmt::format("не удалось найти сервер {}", address->host)));

  auto handshake = [&](auto& ws) -> asio::awaitable<Result<>> {
    boost::system::error_code hec;
    co_await ws.async_handshake(address->authority, address->target, use_ec(hec));
    if (hec) co_return fail(Error::from(hec).context(fmt::format("сервер {} не принял WebSocket", url)));
    co_return Result<>{};
  };
  const auto connect_error = [&](const boost::system::error_code& e) {
    return Error::from(e).context(fmt::format("не удалось подключиться к {}", url));
  };

  if (!address->tls) {
    auto s = std::make_unique<Socket<PlainWs>>(nullptr, ex);
    co_await beast::get_lowest_layer(s->ws()).async_connect(endpoints, use_ec(ec));
    if (ec) co_return fail(connect_error(ec));
    if (auto r = co_await handshake(s->ws()); !r) co_return fail(r.error());
    co_return std::unique_ptr<RelaySocket>(std::move(s));
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
  ctx->set_verify_mode(ssl::verify_peer);
  auto s = std::make_unique<Socket<TlsWs>>(ctx, ex, *ctx);
  SSL* native = s->ws().next_layer().native_handle();
  if (auto named = expect_name(native, address->host); !named) co_return fail(named.error());
  co_await beast::get_lowest_layer(s->ws()).async_connect(endpoints, use_ec(ec));
  if (ec) co_return fail(connect_error(ec));
  co_await s->ws().next_layer().async_handshake(ssl::stream_base::client, use_ec(ec));
  if (ec) {
    Error e = Error::from(ec);
    if (auto why = verify_failure(native)) e = Error(*why).context(e.message());
    co_return fail(std::move(e).context(fmt::format("TLS с {} не установлен", address->host)));
  }
  if (auto r = co_await handshake(s->ws()); !r) co_return fail(r.error());
  co_return std::unique_ptr<RelaySocket>(std::move(s));
}

}  // namespace velorin::cloud
