#pragma once
// A session's message channel: two bounded queues of JSON texts (64 each),
// whose other ends belong to a carrier (the local WebSocket pump, or the relay
// client for a relayed session). The session task owns its Transport alone.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/queue.hpp"
#include "util/error.hpp"
#include "wire/client_msg.hpp"

namespace velorin::transport {

namespace asio = boost::asio;

inline constexpr std::size_t kQueueCapacity = 64;

// What one receive from the viewer gives.
namespace received {
struct Message {  // one message from the viewer
  wire::ClientMsg msg;
};
struct Closed {};  // the carrier has stopped and nothing is left
struct Unreadable {  // a text that is not one message; the channel stays usable
  Error error;       // "плохое сообщение" over the reader's error
};
}  // namespace received
using Received = std::variant<received::Message, received::Closed, received::Unreadable>;

// The message in `r`, or null when the channel closed or the text was
// unreadable.
inline const wire::ClientMsg* message_of(const Received& r) {
  const auto* m = std::get_if<received::Message>(&r);
  return m ? &m->msg : nullptr;
}

struct Transport {
  async::Receiver<std::string> rx;  // texts from the viewer
  async::Sender<std::string> tx;    // texts to the viewer
  // Told once, by the session, when its viewer is admitted (the carrier
  // stops counting the connection among those not signed in). May be empty.
  std::function<void()> on_admitted;

  void admitted() {
    if (auto f = std::exchange(on_admitted, nullptr)) f();
  }

  // Queues one text for the viewer, waiting while 64 are queued; fails with
  // "соединение закрыто" once the carrier has stopped.
  asio::awaitable<Result<>> send(std::string text);
  // The next thing from the viewer: a message, the end of the channel once
  // the carrier has stopped and nothing is left, or an unreadable text.
  // Needs exclusive use.
  asio::awaitable<Received> recv();
};

// The carrier's ends of a Transport's queues.
struct CarrierEnds {
  async::Sender<std::string> to_session;      // inbound: put viewer texts here
  async::Receiver<std::string> from_session;  // outbound: texts for the viewer
};

std::pair<Transport, CarrierEnds> make_transport();

}  // namespace velorin::transport
