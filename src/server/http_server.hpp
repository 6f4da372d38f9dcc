#pragma once
// The local HTTP/1 server: accepts connections on the listener and serves the
// routes, each connection on its own task; WebSocket upgrades on "/ws" become
// sessions.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "server/gate.hpp"
#include "transport/ws_pump.hpp"
#include "util/error.hpp"

namespace velorin::server {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxWsMessage = 262144;

// Serves until the listener fails.
asio::awaitable<Result<>> serve(asio::ip::tcp::acceptor acceptor, app::AppHandle app);

// The task of one WebSocket on "/ws": a Transport, then run_session. `pass`
// (may be null) counts the connection as not signed in until its viewer is
// admitted or the socket ends.
asio::awaitable<void> serve_ws_session(transport::WebSocket ws, asio::ip::address remote, app::AppHandle app,
                                       std::shared_ptr<Gate::Pass> pass = nullptr);

// The names of this machine that a Host header may carry besides IP
// literals, "localhost" and ".local" names: the Mac's local host name and
// the system's host name (also without its domain), in lower case.
std::vector<std::string> own_host_names();

// The soft limit of open files of this process.
std::uint64_t descriptor_limit();

}  // namespace velorin::server
