#pragma once
// The local carrier: moves text frames between one browser WebSocket and a
// Transport's queues. Runs on the async runtime; one task per socket.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>

#include "transport/transport.hpp"

namespace velorin::transport {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Makes the Transport for a freshly upgraded socket and starts its pump as an
// independent task on the socket's executor. `unsigned_end` (optional) is
// called when the viewer is admitted and again when the pump ends, before
// the socket is closed; it must bear being called twice, from two threads.
Transport ws_transport(WebSocket ws, std::function<void()> unsigned_end = {});

// Until the viewer leaves (close, read error, end of stream), the session
// drops its Transport and every queued text has been written, or a write
// fails; then closes the socket. Binary frames are dropped; while the inbound
// queue is full nothing more is read.
asio::awaitable<void> ws_pump(WebSocket ws, CarrierEnds ends, std::function<void()> at_end = {});

}  // namespace velorin::transport
