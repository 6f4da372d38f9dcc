#pragma once
// Signalling messages from the host to the browser, tagged by "type".
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "wire/ice_server.hpp"
#include "wire/screen_info.hpp"

namespace velorin::wire {

namespace server_msg {

// 32 lowercase hexadecimal characters.
struct Challenge {
  std::string nonce;
  bool operator==(const Challenge&) const = default;
};
// The viewer is admitted; the ICE servers the browser is to use.
struct AuthOk {
  std::vector<IceServer> ice;
  bool operator==(const AuthOk&) const = default;
};
// "wrong_password", "locked_out" or "declined".
struct AuthFail {
  std::string reason;
  bool operator==(const AuthFail&) const = default;
};
struct Answer {
  std::string sdp;
  bool operator==(const Answer&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
// "approval" or "connected".
struct Status {
  std::string text;
  bool operator==(const Status&) const = default;
};
struct Screens {
  std::vector<ScreenInfo> list;
  std::uint64_t current = 0;
  bool operator==(const Screens&) const = default;
};
struct Permissions {
  bool screen = false;
  bool input = false;
  bool operator==(const Permissions&) const = default;
};
struct Video {
  bool native = false;
  std::uint32_t max_bitrate = 0;
  bool operator==(const Video&) const = default;
};
struct Kicked {
  bool operator==(const Kicked&) const = default;
};
// The failure's message followed by its causes.
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

}  // namespace server_msg

using ServerMsg = std::variant<server_msg::Challenge, server_msg::AuthOk, server_msg::AuthFail, server_msg::Answer,
                               server_msg::Pong, server_msg::Status, server_msg::Screens, server_msg::Permissions,
                               server_msg::Video, server_msg::Kicked, server_msg::Error>;

// Compact JSON, the "type" member first. Cannot fail; text that is not valid
// UTF-8 is written with U+FFFD in place of the bad bytes.
std::string encode_server_msg(const ServerMsg& msg);

}  // namespace velorin::wire
