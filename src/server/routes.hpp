#pragma once
// The local HTTP routes: "/" (the browser page), "/ws" (the signalling
// WebSocket) and "/health". GET and HEAD only.
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velorin::server {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The embedded page, byte for byte.
std::string_view index_page();

// The path of a request target, without its query.
std::string_view target_path(std::string_view target);

// What the server answers to a request that is not a WebSocket upgrade.
Response route(const Request& req);

// The viewer label of a local session: the remote IP address as text.
std::string peer_label(const boost::asio::ip::address& address);

}  // namespace velorin::server
