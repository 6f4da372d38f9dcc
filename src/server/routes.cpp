#include "server/routes.hpp"

#include <boost/beast/http/field.hpp>

extern const unsigned char velorin_index_html[];
extern const std::size_t velorin_index_html_size;

namespace velorin::server {

std::string_view index_page() {
  return {reinterpret_cast<const char*>(velorin_index_html), velorin_index_html_size};
}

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

std::string peer_label(const boost::asio::ip::address& address) { return address.to_string(); }

}  // namespace velorin::server
