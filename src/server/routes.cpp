#include "server/routes.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <cctype>

extern const unsigned char velorin_index_html[];
extern const std::size_t velorin_index_html_size;

namespace velorin::server {

std::string_view index_page() { return {reinterpret_cast<const char*>(velorin_index_html), velorin_index_html_size}; }

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

namespace {

Response make(const Request& req, http::status status) {
  Response res(status, req.version());
  res.keep_alive(req.keep_alive());
  return res;
}

Response with_body(const Request& req, Response res, std::string_view type, std::string_view body) {
  res.set(http::field::content_type, type);
  res.body().assign(body);
  res.prepare_payload();
  // HEAD answers like GET, headers and length included, without the body.
  if (req.method() == http::verb::head) res.body().clear();
  (void)req;
  return res;
}

}  // namespace

Response route(const Request& req) {
  const std::string_view path = target_path(req.target());
  const bool known = path == "/" || path == "/ws" || path == "/health";
  if (!known) {
    auto res = make(req, http::status::not_found);
    res.prepare_payload();
    return res;
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = make(req, http::status::method_not_allowed);
    res.set(http::field::allow, "GET,HEAD");
    res.prepare_payload();
    return res;
  }
  if (path == "/") {
    auto res = make(req, http::status::ok);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Frame-Options", "DENY");
    return with_body(req, std::move(res), "text/html; charset=utf-8", index_page());
  }
  if (path == "/health") return with_body(req, make(req, http::status::ok), "text/plain; charset=utf-8", "ok");
  // "/ws" without a valid upgrade.
  return with_body(req, make(req, http::status::bad_request), "text/plain; charset=utf-8",
                   "Connection header did not include 'upgrade'");
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "host[:port]" in lower case, a ":80" (the default for http) left out.
std::string authority(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  std::string out = lower(s);
  if (out.ends_with(":80")) out.resize(out.size() - 3);
  return out;
}

}  // namespace

bool same_origin(const Request& req) {
  auto origins = req.equal_range(http::field::origin);
  if (origins.first == origins.second) return true;
  auto hosts = req.equal_range(http::field::host);
  if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second) return false;
  const std::string host = authority(hosts.first->value());
  if (host.empty()) return false;
  for (auto it = origins.first; it != origins.second; ++it) {
    std::string_view origin = it->value();
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || lower(origin.substr(0, scheme.size())) != scheme) return false;
    if (authority(origin.substr(scheme.size())) != host) return false;
  }
  return true;
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Nothing, or ":" and a port number.
bool port_suffix(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() != ':' || s.size() < 2 || s.size() > 6) return false;
  return std::ranges::all_of(s.substr(1), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool name_chars(std::string_view s) {
  return std::ranges::all_of(s, [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.'; });
}

}  // namespace

bool host_names_us(std::string_view value, const std::vector<std::string>& own_names) {
  value = trimmed(value);
  if (value.empty()) return false;
  if (value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos || !port_suffix(value.substr(close + 1))) return false;
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(std::string(value.substr(1, close - 1)), ec);
    return !ec;
  }
  if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    if (!port_suffix(value.substr(colon))) return false;
    value = value.substr(0, colon);
  }
  std::string name = lower(value);
  if (name.ends_with('.')) name.pop_back();  // the absolute form of the same name
  if (name.empty() || !name_chars(name) || name.starts_with('.')) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return true;
  if (name == "localhost") return true;
  if (name.ends_with(".local") && name.size() > 6 && name[name.size() - 7] != '.') return true;
  return std::ranges::find(own_names, name) != own_names.end();
}

bool addressed_to_us(const Request& req, const std::vector<std::string>& own_names) {
  auto hosts = req.equal_range(http::field::host);
  if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second) return false;
  return host_names_us(hosts.first->value(), own_names);
}

bool plain_framing(const Request::header_type& req) {
  auto te = req.equal_range(http::field::transfer_encoding);
  if (te.first == te.second) return true;
  if (std::next(te.first) != te.second) return false;
  std::string_view v = te.first->value();
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return boost::beast::iequals(v, "chunked");
}

std::string peer_label(const boost::asio::ip::address& address) { return address.to_string(); }

}  // namespace velorin::server
