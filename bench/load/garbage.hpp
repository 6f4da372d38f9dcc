#pragma once
// Garbage for the session door, for the load bench: connections that break
// the HTTP or WebSocket rules, or say the wrong thing after the challenge.
// None of them answers a challenge with a wrong proof: five of those would
// lock every viewer out, which is the lock-out's job, not a crash.
#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// What the host should do with a piece of garbage: close the connection, or
// answer an HTTP client error (4xx) and close. Never a session, never a 2xx.
struct GarbageTally {
  int done = 0, unexpected = 0;
  std::vector<std::string> notes;
};

// Reads until the host closes; returns what came, or nullopt at the deadline.
inline awaitable<std::optional<std::string>> read_to_close(beast::tcp_stream& s, std::chrono::seconds limit) {
  s.expires_after(limit);
  std::string got;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    got.append(buf, n);
    if (ec == beast::error::timeout) co_return std::nullopt;
    if (ec) co_return got;
  }
}

// A WebSocket that has been challenged, for the kinds that misbehave after
// the upgrade.
inline awaitable<std::unique_ptr<websocket::stream<beast::tcp_stream>>> challenged(tcp::endpoint ep) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ex);
  beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(10));
  co_await beast::get_lowest_layer(*ws).async_connect(ep, use_awaitable);
  co_await ws->async_handshake("127.0.0.1", "/ws", use_awaitable);
  beast::flat_buffer b;
  co_await ws->async_read(b, use_awaitable);
  beast::get_lowest_layer(*ws).expires_never();
  co_return ws;
}

inline awaitable<void> write_raw(beast::tcp_stream& s, std::string_view bytes) {
  co_await asio::async_write(s.socket(), asio::buffer(bytes), use_awaitable);
}

constexpr const char* kGarbageKinds[] = {
    "random bytes",  "oversized header", "huge body",       "nested proof", "oversized message", "unmasked frame",
    "invalid utf-8", "ping first",       "stalled request", "reset",        "upgrade, then gone"};
constexpr int kGarbageKindCount = sizeof kGarbageKinds / sizeof *kGarbageKinds;

// Sends one kind of garbage; gives a note when the host did not answer the
// way it should.
inline awaitable<std::optional<std::string>> garbage(int kind, tcp::endpoint ep, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto ex = co_await asio::this_coro::executor;
  // A plain HTTP answer must be a client error or nothing at all.
  auto http_verdict = [](const std::optional<std::string>& got) -> std::optional<std::string> {
    if (!got) return "no close within 10 s";
    if (got->empty() || got->starts_with("HTTP/1.1 4")) return std::nullopt;
    return "answered " + got->substr(0, got->find('\r'));
  };
  // After the challenge, misbehaviour ends the session without a word.
  auto ws_verdict = [](websocket::stream<beast::tcp_stream>& ws) -> awaitable<std::optional<std::string>> {
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    beast::flat_buffer b;
    boost::system::error_code ec;
    co_await ws.async_read(b, asio::redirect_error(use_awaitable, ec));
    if (ec == beast::error::timeout) co_return "session still open after 10 s";
    if (!ec) co_return "host sent " + beast::buffers_to_string(b.data());
    co_return std::nullopt;
  };

  switch (kind) {
    case 0: {  // bytes that start no HTTP request
      beast::tcp_stream s(ex);
      co_await s.async_connect(ep, use_awaitable);
      std::string bytes(1 + rng() % 1000, '\0');
      for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<char>(rng());
      co_await write_raw(s, bytes);
      co_return http_verdict(co_await read_to_close(s, std::chrono::seconds(10)));
    }
    case 1: {  // an upgrade whose header is over the limit
      beast::tcp_stream s(ex);
      co_await s.async_connect(ep, use_awaitable);
      const std::string request =
          "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX: " +
          std::string(20000, 'a') + "\r\n\r\n";
      co_await write_raw(s, request);
      co_return http_verdict(co_await read_to_close(s, std::chrono::seconds(10)));
    }
    case 2: {  // a body far over the limit
      beast::tcp_stream s(ex);
      co_await s.async_connect(ep, use_awaitable);
      const std::string request =
          "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + std::string(65536, 'z');
      boost::system::error_code ec;  // the host may stop reading early
      co_await asio::async_write(s.socket(), asio::buffer(request), asio::redirect_error(use_awaitable, ec));
      co_return http_verdict(co_await read_to_close(s, std::chrono::seconds(10)));
    }
    case 3: {  // an answer nested past the reader's depth limit, then binary
      auto ws = co_await challenged(ep);
      ws->text(true);
      const std::string nested = R"({"type":"auth","proof":)" + std::string(200, '[') + std::string(200, ']') + "}";
      co_await ws->async_write(asio::buffer(nested), use_awaitable);
      std::string noise(1000, '\0');
      for (auto& c : noise) c = static_cast<char>(rng());
      boost::system::error_code ec;
      ws->binary(true);
      co_await ws->async_write(asio::buffer(noise), asio::redirect_error(use_awaitable, ec));
      co_return co_await ws_verdict(*ws);
    }
    case 4: {  // a message over the 256 KiB limit
      auto ws = co_await challenged(ep);
      ws->text(true);
      const std::string huge(300000, ' ');
      boost::system::error_code ec;
      co_await ws->async_write(asio::buffer(huge), asio::redirect_error(use_awaitable, ec));
      co_return co_await ws_verdict(*ws);
    }
    case 5: {  // a frame without the mask every client frame must carry
      auto ws = co_await challenged(ep);
      co_await write_raw(beast::get_lowest_layer(*ws), std::string_view("\x81\x05hello", 7));
      co_return co_await ws_verdict(*ws);
    }
    case 6: {  // a text frame that is not UTF-8
      auto ws = co_await challenged(ep);
      ws->text(true);
      co_await ws->async_write(asio::buffer(std::string_view("\xff\xfe\xfd")), use_awaitable);
      co_return co_await ws_verdict(*ws);
    }
    case 7: {  // another message where the answer belongs
      auto ws = co_await challenged(ep);
      ws->text(true);
      co_await ws->async_write(asio::buffer(std::string_view(R"({"type":"ping"})")), use_awaitable);
      co_return co_await ws_verdict(*ws);
    }
    case 8: {  // half a request, then silence for a while
      beast::tcp_stream s(ex);
      co_await s.async_connect(ep, use_awaitable);
      co_await write_raw(s, "GET /ws HTTP/1.1\r\nHost: x\r\n");
      auto got = co_await read_to_close(s, std::chrono::seconds(2));
      if (got) co_return got->empty() ? std::nullopt : std::optional<std::string>("answered half a request");
      co_return std::nullopt;  // still waiting for the rest, as it should
    }
    case 9: {  // connect, then reset
      tcp::socket s(ex);
      co_await s.async_connect(ep, use_awaitable);
      s.set_option(asio::socket_base::linger(true, 0));
      s.close();
      co_return std::nullopt;
    }
    default: {  // a valid upgrade, gone before the 101
      beast::tcp_stream s(ex);
      co_await s.async_connect(ep, use_awaitable);
      co_await write_raw(s,
                         "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
      s.socket().set_option(asio::socket_base::linger(true, 0));
      s.close();
      co_return std::nullopt;
    }
  }
}

// All the garbage at once, on a thread and context of its own.
inline GarbageTally run_garbage(int count, tcp::endpoint ep) {
  GarbageTally tally;
  asio::io_context io;
  for (int i = 0; i < count; ++i) {
    const int kind = i % kGarbageKindCount;
    asio::co_spawn(io, garbage(kind, ep, 1234u + static_cast<unsigned>(i)),
                   [&tally, kind](std::exception_ptr error, std::optional<std::string> note) {
                     ++tally.done;
                     if (error) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         // Refused, or never challenged: the host let it down.
                         note = std::string("client error: ") + e.what();
                       }
                     }
                     if (note) {
                       ++tally.unexpected;
                       tally.notes.push_back(fmt::format("{}: {}", kGarbageKinds[kind], *note));
                     }
                   });
  }
  io.run();
  return tally;
}

}  // namespace load
