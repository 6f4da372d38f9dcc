// Reading the STUN and TURN server URLs handed to the ICE agent.
#include <gtest/gtest.h>

#include "ice_transport.hpp"

namespace {

using rtc::detail::IceUrl;
using rtc::detail::parse_ice_url;

// Checks parse_ice_url against STUN and TURN URLs. A table lists the accepted inputs with the
// scheme, host, IPv6 flag, port and transport that each must yield. A second list holds inputs
// that must be refused. An empty expected host in the table marks a row that must fail, so the
// zone-scoped IPv6 literal sits among the accepted rows but is checked as a refusal.
TEST(IceUrl, ReadsNamesIpv4AndIpv6Literals) {
  struct Case {
    const char* url;
    IceUrl::Scheme scheme;
    const char* host;
    bool ipv6;
    uint16_t port;
    const char* transport;
  };
  // The rows show the defaults the parser fills in: no port gives 3478 and no transport gives udp.
  // A bracketed IPv6 literal comes back in host without its brackets.
  for (const auto& c : std::vector<Case>{
           {"stun:stun.example.org", IceUrl::Scheme::Stun, "stun.example.org", false, 3478, "udp"},
           {"stun:192.0.2.1:19302", IceUrl::Scheme::Stun, "192.0.2.1", false, 19302, "udp"},
           {"stun:[::1]:3478", IceUrl::Scheme::Stun, "::1", true, 3478, "udp"},
           {"stun:[::1]", IceUrl::Scheme::Stun, "::1", true, 3478, "udp"},
           {"stun:[2001:db8::7]:5000", IceUrl::Scheme::Stun, "2001:db8::7", true, 5000, "udp"},
           {"turn:[fe80::1%25eth0]:3478?transport=tcp", IceUrl::Scheme::Turn, "", true, 0, ""},  // zone: refused
           {"turn:[2001:db8::1]?transport=tcp", IceUrl::Scheme::Turn, "2001:db8::1", true, 3478, "tcp"},
           {"turns:[2001:db8::1]:443?transport=tcp", IceUrl::Scheme::Turns, "2001:db8::1", true, 443, "tcp"},
       }) {
    auto u = parse_ice_url(c.url);
    if (*c.host == '\0') {
      EXPECT_FALSE(u) << c.url;
      continue;
    }
    // A failed parse ends the whole test here, since ASSERT returns from the test body, and prints
    // the parser's own error message.
    ASSERT_TRUE(u) << c.url << ": " << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->ipv6, c.ipv6) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->transport, c.transport) << c.url;
  }
}

TEST(IceUrl, RefusesWhatItCannotRead) {
  // Refused inputs: an unclosed bracket or junk after it, a port that is empty, 0 or above 65535,
  // a non-address in brackets, no host, another scheme, and a transport that does not fit the
  // scheme (udp for turns, tcp for stun).
  for (const char* url :
       {"stun:[::1", "stun:[::1]x", "stun:[::1]:", "stun:[::1]:0", "stun:[::1]:70000", "stun:[not-an-address]:3478",
        "stun:[]", "stun:", "stun::3478", "http://x", "", "turns:[::1]?transport=udp", "stun:[::1]?transport=tcp"}) {
    EXPECT_FALSE(parse_ice_url(url)) << url;
  }
}

}  // namespace
