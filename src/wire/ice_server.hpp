#pragma once
// One STUN or TURN server that a peer connection may use. Lists of these are
// values: a session owns its copy and nobody changes a list once made.
#include <string>
#include <vector>

namespace velorin::wire {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  bool operator==(const IceServer&) const = default;
};

}  // namespace velorin::wire
