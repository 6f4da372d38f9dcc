#include "transport/ws_pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "async/spawn.hpp"

namespace velorin::transport {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> read_side(WebSocket& ws, async::Sender<std::string>& to_session) {
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    buffer.clear();
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;             // close frame, read error, too large, end of stream
    if (!ws.got_text()) continue;  // binary messages mean nothing here
    if (!co_await to_session.send(beast::buffers_to_string(buffer.data()))) co_return;  // session gone
  }
}

asio::awaitable<void> close(WebSocket& ws) {
  if (!ws.is_open()) co_return;
  // The close handshake must not hang on a peer that never answers.
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
  boost::system::error_code ec;
  co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> write_side(WebSocket& ws, async::Receiver<std::string>& from_session) {
  for (;;) {
    auto text = co_await from_session.receive();
    if (!text) {
      // The session is over and everything is written. Closing here also
      // ends the pending read, which then sees the peer's close answer.
      co_await close(ws);
      co_return;
    }
    boost::system::error_code ec;
    ws.text(true);
    co_await ws.async_write(asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

Transport ws_transport(WebSocket ws) {
  auto [transport, ends] = make_transport();
  auto ex = ws.get_executor();
  spawn_detached(ex, ws_pump(std::move(ws), std::move(ends)), "ws_pump");
  return std::move(transport);
}

asio::awaitable<void> ws_pump(WebSocket ws, CarrierEnds ends) {
  co_await (read_side(ws, ends.to_session) || write_side(ws, ends.from_session));
  // Let the session see the end before the close handshake.
  ends.to_session.reset();
  ends.from_session.reset();
  co_await close(ws);
}

}  // namespace velorin::transport
