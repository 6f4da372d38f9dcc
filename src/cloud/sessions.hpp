#pragma once
// Relayed sessions: the viewers the relay multiplexes over one connection,
// each named by the relay's `sid`. The table and its handlers run on the
// relay connection's task only; each session then runs as two tasks of its
// own on the runtime, the session itself and its pump back to the relay.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cloud/events.hpp"
#include "app/app_state.hpp"
#include "session/admission.hpp"
#include "transport/transport.hpp"
#include "wire/relay_msg.hpp"

namespace velorin::cloud {

namespace asio = boost::asio;

class SessionTable {
 public:
  // Starts a session for "open". An entry already under that sid is
  // replaced: the older session's inbound queue closes and it ends by itself,
  // and nothing it still writes reaches the relay under the sid it lost.
  void open(wire::from_server::Open open, const EventSender& outgoing, const app::AppHandle& app);
  // Hands one viewer text to its session, waiting while the session's queue
  // of 64 is full (the caller, the connection's loop, waits with it). Texts
  // for an unknown or ended session are dropped.
  asio::awaitable<void> deliver(wire::from_server::Msg msg);
  // "close" from the relay: the session gets what is queued, then the end.
  void close(std::uint64_t sid);
  // Whether a frame written by the session opened as number `open` may go to
  // the relay: not while a later "open" holds its sid (the relay would hand
  // it to that newer viewer).
  bool current(std::uint64_t sid, std::uint64_t open) const;

 private:
  struct Entry {
    std::uint64_t open = 0;  // which "open" of this connection made it
    async::Sender<std::string> to_session;
  };
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t opens_ = 0;
};

// How a relayed viewer is admitted: the owner's shortcut for a viewer the
// relay names as the account owner, unless the settings require the PIN;
// everybody else as a guest (the proof required).
session::Admission relayed_admission(bool owner, bool require_pin);

// One relayed viewer's session: `run_session` with the label
// "через облако, {peer}" and the relay's ICE servers.
asio::awaitable<void> run_cloud_session(std::string peer, std::vector<wire::IceServer> ice,
                                        transport::Transport transport, app::AppHandle app,
                                        session::Admission admission);

// Moves the session's texts to the relay as "msg" frames, in order, and sends
// "close" once the session has ended and everything is forwarded. Stops
// without a word when the relay connection is gone.
asio::awaitable<void> relay_pump(async::Receiver<std::string> from_session, EventSender outgoing, std::uint64_t sid,
                                 std::uint64_t open);

}  // namespace velorin::cloud
