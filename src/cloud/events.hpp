#pragma once
// What the relay connection's one serving loop waits for, in one unbounded
// queue, so the loop takes one thing at a time in the order things came:
// frames the reader got from the relay, frames the relayed sessions want to
// send, and the silence limit. The loop owns the receiving end; the reader,
// the silence watch and every relay pump hold sending ends (copies).
#include <cstdint>
#include <string>
#include <variant>

#include "util/error.hpp"
#include "async/queue.hpp"

namespace velorin::cloud {

namespace event {

// A data frame from the relay; the reader reads nothing more until the loop
// has handled it.
struct Frame {
  bool text = false;
  std::string payload;
};
// A ping or pong from the relay.
struct Control {};
// The relay's side ended: success for a close frame or the end of the stream.
struct End {
  Result<> how;
};
// A frame for the relay from relayed session `sid` (opened as number `open`
// on this connection); `last` marks the session's final "close".
struct Outgoing {
  std::uint64_t sid = 0;
  std::uint64_t open = 0;
  bool last = false;
  std::string frame;
};
// Nothing came from the relay for the whole silence limit.
struct Silence {};

}  // namespace event

using Event = std::variant<event::Frame, event::Control, event::End, event::Outgoing, event::Silence>;
using EventSender = async::Sender<Event>;
using EventReceiver = async::Receiver<Event>;

}  // namespace velorin::cloud
