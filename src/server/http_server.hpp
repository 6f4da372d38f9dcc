#pragma once
// The local HTTP/1 server: accepts connections on the listener and serves the
// routes, each connection on its own task; WebSocket upgrades on "/ws" become
// sessions.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/app_state.hpp"
#include "transport/ws_pump.hpp"
#include "util/error.hpp"

namespace velorin::server {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxWsMessage = 262144;

// Serves until the listener fails.
asio::awaitable<Result<>> serve(asio::ip::tcp::acceptor acceptor, app::AppHandle app);

// The task of one WebSocket on "/ws": a Transport, then run_session.
asio::awaitable<void> serve_ws_session(transport::WebSocket ws, asio::ip::address remote, app::AppHandle app);

}  // namespace velorin::server
