// Reading the relay's ws:// and wss:// addresses into what the connection
// needs: TLS or not, host, port, target and the Host header.
#include <gtest/gtest.h>

#include "cloud/relay_socket.hpp"

namespace velorin::cloud {
namespace {

struct AddressCase {
  const char* url;
  bool ok;
  bool tls;
  const char* host;
  const char* port;
  const char* target;
  const char* authority;
};

class WsAddress_ : public ::testing::TestWithParam<AddressCase> {};

TEST_P(WsAddress_, Reads) {
  const auto& c = GetParam();
  auto a = parse_ws_address(c.url);
  ASSERT_EQ(a.has_value(), c.ok) << c.url;
  if (!c.ok) return;
  EXPECT_EQ(a->tls, c.tls);
  EXPECT_EQ(a->host, c.host);
  EXPECT_EQ(a->port, c.port);
  EXPECT_EQ(a->target, c.target);
  EXPECT_EQ(a->authority, c.authority);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsAddress_,
    ::testing::Values(
        AddressCase{"ws://127.0.0.1:8443/agent", true, false, "127.0.0.1", "8443", "/agent", "127.0.0.1:8443"},
        AddressCase{"wss://relay.example/agent", true, true, "relay.example", "443", "/agent", "relay.example"},
        AddressCase{"ws://relay.example/agent", true, false, "relay.example", "80", "/agent", "relay.example"},
        AddressCase{"wss://[::1]:9/base/agent", true, true, "::1", "9", "/base/agent", "[::1]:9"},
        AddressCase{"wss://[::1]/agent", true, true, "::1", "443", "/agent", "[::1]"},
        AddressCase{"ws://h/agent?x=1#frag", true, false, "h", "80", "/agent?x=1", "h"},
        AddressCase{"ws://h?x=1", true, false, "h", "80", "/?x=1", "h"},
        // An empty relay address gives "/agent": not a WebSocket address.
        AddressCase{"/agent", false}, AddressCase{"http://h/agent", false}, AddressCase{"WSS://h/agent", false},
        AddressCase{"ws:///agent", false}, AddressCase{"wss://[::1/agent", false},
        AddressCase{"wss://[::1]x/agent", false}));

}  // namespace
}  // namespace velorin::cloud
