#pragma once
// The local HTTP routes: "/" (the browser page), "/ws" (the signalling
// WebSocket) and "/health". GET and HEAD only.
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>
#include <vector>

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

// Whether a request may become the signalling WebSocket as far as its origin
// goes: true without an Origin header (programs other than browsers), else
// only when every Origin is the page's own: "http://" and the request's Host,
// compared without regard to case and with the default port 80 left out. A
// page of another site (or an opaque "null" origin) gets false.
bool same_origin(const Request& req);

// Whether the request is addressed to this machine by its Host header: an IP
// literal (IPv4, or IPv6 in brackets), "localhost", a name under ".local", or
// one of `own_names` (lower case), each with or without a port. A page of a
// foreign site whose name was made to resolve to this machine carries that
// foreign name here, whatever address it reached; it must get neither the
// page nor the socket. Exactly one Host header is required.
bool addressed_to_us(const Request& req, const std::vector<std::string>& own_names);
// The same judgement for one Host header value.
bool host_names_us(std::string_view value, const std::vector<std::string>& own_names);

// Whether the request's framing is one this server reads without doubt: no
// Transfer-Encoding at all, or exactly one that is just "chunked". Anything
// else ("xchunked", "gzip, chunked", two of them) could be read differently
// by a proxy in front, so such a request is refused rather than guessed at.
bool plain_framing(const Request::header_type& req);

// The viewer label of a local session: the remote IP address as text.
std::string peer_label(const boost::asio::ip::address& address);

}  // namespace velorin::server
