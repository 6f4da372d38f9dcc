#pragma once
// The WebSocket client under the relay connection: "ws://" over plain TCP,
// "wss://" over TLS (OpenSSL with the system's trust store, which
// SSL_CERT_FILE and SSL_CERT_DIR replace as they do for OpenSSL itself; the
// server's certificate must name the host of the address). No headers,
// subprotocols or limits beyond the WebSocket library's defaults.
//
// Threads: one socket belongs to one task's context; one read and one write
// may be outstanding at the same time, never two of either.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velorin::cloud {

namespace asio = boost::asio;

// Connecting, TLS and the WebSocket handshake together get this long; a
// server that accepts and then says nothing must not hold an attempt.
inline constexpr auto kConnectLimit = std::chrono::seconds(15);
// How long a close handshake may wait for the server to end TCP once the
// close frames have crossed (the local WebSocket allows the same).
inline constexpr auto kCloseLimit = std::chrono::seconds(5);

// The pieces of a "ws://" or "wss://" address.
struct WsAddress {
  bool tls = false;
  std::string host;       // without the brackets of an IPv6 literal
  std::string port;       // "80" or "443" when the address names none
  std::string target;     // the path and query, "/" at least
  std::string authority;  // host and port as the address writes them (the Host header)
};
Result<WsAddress> parse_ws_address(std::string_view url);

class RelaySocket {
 public:
  // One data frame from the server.
  struct Frame {
    bool text = false;
    std::string payload;
  };
  // What a read gives: a frame, or the end (clean: a close frame, or the end
  // of the stream between messages; otherwise with the receive error, an end
  // of the stream inside a message included).
  struct ReadResult {
    std::optional<Frame> frame;
    Result<> end;  // meaningful only without a frame
  };

  // Resolves, connects, does TLS when the scheme asks for it and the
  // WebSocket handshake, all within kConnectLimit on the platform's clock.
  // Every failure carries its reason.
  static asio::awaitable<Result<std::unique_ptr<RelaySocket>>> connect(std::string url);

  virtual ~RelaySocket() = default;
  virtual asio::awaitable<Result<>> write_text(std::string_view text) = 0;
  virtual asio::awaitable<ReadResult> read() = 0;
  // Called during a read for every ping and pong frame from the server (the
  // WebSocket layer answers pings by itself).
  virtual void on_control(std::function<void()> fn) = 0;
  // Closes the TCP connection at once, without a close handshake.
  virtual void drop() = 0;
};

}  // namespace velorin::cloud
