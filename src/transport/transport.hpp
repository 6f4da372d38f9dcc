#pragma once
// A session's message channel: two bounded queues of JSON texts (64 each),
// whose other ends belong to a carrier (the local WebSocket pump, or the relay
// client for a relayed session). The session task owns its Transport alone.
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/queue.hpp"
#include "util/error.hpp"
#include "wire/client_msg.hpp"

namespace velorin::transport {

namespace asio = boost::asio;

inline constexpr std::size_t kQueueCapacity = 64;

struct Transport {
  async::Receiver<std::string> rx;  // texts from the viewer
  async::Sender<std::string> tx;    // texts to the viewer

  // Queues one text for the viewer, waiting while 64 are queued; fails with
  // "соединение закрыто" once the carrier has stopped.
  asio::awaitable<Result<>> send(std::string text);
  // The next message from the viewer; nullopt once the carrier has stopped
  // and nothing is left; "плохое сообщение" over the reader's error for a
  // text that is not one message. Needs exclusive use.
  asio::awaitable<Result<std::optional<wire::ClientMsg>>> recv();
};

// The carrier's ends of a Transport's queues.
struct CarrierEnds {
  async::Sender<std::string> to_session;    // inbound: put viewer texts here
  async::Receiver<std::string> from_session;  // outbound: texts for the viewer
};

std::pair<Transport, CarrierEnds> make_transport();

}  // namespace velorin::transport
