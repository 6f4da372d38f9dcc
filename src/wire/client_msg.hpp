#pragma once
// Signalling messages from the browser to the host, tagged by "type".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace velorin::wire {

namespace client_msg {

// Answer to the challenge: the HMAC proof, or the password itself.
struct Auth {
  std::optional<std::string> proof;
  std::optional<std::string> password;
  bool operator==(const Auth&) const = default;
};
struct Offer {
  std::string sdp;
  bool operator==(const Offer&) const = default;
};
// Zero-based index of the display to share.
struct Screen {
  std::uint64_t index = 0;
  bool operator==(const Screen&) const = default;
};
struct Keyframe {
  bool operator==(const Keyframe&) const = default;
};
// Requested video bitrate in bits per second.
struct Bitrate {
  std::uint32_t bps = 0;
  bool operator==(const Bitrate&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};

}  // namespace client_msg

using ClientMsg = std::variant<client_msg::Auth, client_msg::Offer, client_msg::Screen, client_msg::Keyframe,
                               client_msg::Bitrate, client_msg::Ping>;

// Reads the payload of one signalling frame. The error's message names the
// fault (and the member where there is one). Pure; safe on any thread.
Result<ClientMsg> parse_client_msg(std::string_view payload);

}  // namespace velorin::wire
