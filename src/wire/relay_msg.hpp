#pragma once
// Messages on the relay connection, tagged by "type": `FromServer` from the
// relay, `ToServer` to it. Signalling texts of relayed sessions travel
// unchanged inside the "data" members.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "wire/ice_server.hpp"

namespace velorin::wire {

// The two frames that serve a relayed session, the same in both directions:
// one signalling text of session `sid`, exactly as its author wrote it, and
// the end of session `sid`.
struct SessionText {
  std::uint64_t sid = 0;
  std::string data;
  bool operator==(const SessionText&) const = default;
};
struct SessionClose {
  std::uint64_t sid = 0;
  bool operator==(const SessionClose&) const = default;
};

namespace from_server {

// The relay accepted "hello".
struct Welcome {
  std::string code;
  bool claimed = false;
  std::optional<std::string> link_token;
  std::optional<std::string> pair_code;
  bool operator==(const Welcome&) const = default;
};
// The relay refused "hello", in its own words.
struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
// A viewer's relayed session begins.
struct Open {
  std::uint64_t sid = 0;
  std::string peer;
  std::vector<IceServer> ice;
  bool owner = false;
  bool operator==(const Open&) const = default;
};
// One `ClientMsg` text of the session, as the browser wrote it.
using Msg = SessionText;
// The viewer of the session has gone.
using Close = SessionClose;

}  // namespace from_server

using FromServer =
    std::variant<from_server::Welcome, from_server::Rejected, from_server::Open, from_server::Msg, from_server::Close>;

namespace to_server {

// First message of every connection.
struct Hello {
  std::string device;
  std::string secret;
  std::string version;
  std::string name;
  bool operator==(const Hello&) const = default;
};
// One `ServerMsg` text for the viewer of the session.
using Msg = SessionText;
// The session has ended on the Mac's side.
using Close = SessionClose;

}  // namespace to_server

using ToServer = std::variant<to_server::Hello, to_server::Msg, to_server::Close>;

// Reads the text of one relay frame; the "data" of "msg" is not looked into.
// Pure; safe on any thread.
Result<FromServer> parse_from_server(std::string_view text);

// Compact JSON for one relay frame, the "type" member first. Cannot fail.
std::string encode_to_server(const ToServer& msg);

}  // namespace velorin::wire
