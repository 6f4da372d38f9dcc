#pragma once
// Relayed sessions: the viewers the relay multiplexes over one connection,
// each named by the relay's `sid`. The table and its handlers run on the
// relay connection's task only; each session then runs as two tasks of its
// own on the runtime, the session itself and its pump back to the relay.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloud/events.hpp"
#include "app/app_state.hpp"
#include "session/admission.hpp"
#include "transport/transport.hpp"
#include "wire/relay_msg.hpp"

namespace velorin::cloud {

namespace asio = boost::asio;

// Relayed sessions of one connection that may wait to sign in at once; the
// oldest goes when another opens beyond them.
inline constexpr std::size_t kMaxUnsigned = 128;

class SessionTable {
 public:
  // Starts a session for "open". An entry already under that sid is
  // replaced: the older session's inbound queue closes and it ends by itself,
  // and nothing it still writes reaches the relay under the sid it lost.
  // Beyond kMaxUnsigned sessions not signed in, the oldest of them is let
  // go: its entry removed (its inbound queue closes, so it ends), and
  // "close" for it sent to the relay at once.
  void open(wire::from_server::Open open, const EventSender& outgoing, const app::AppHandle& app);
  // Hands one viewer text to its session, waiting while the session's queue
  // of 64 is full (the caller, the connection's loop, waits with it). Texts
  // for an unknown or ended session are dropped.
  asio::awaitable<void> deliver(wire::from_server::Msg msg);
  // "close" from the relay: the session gets what is queued, then the end.
  void close(std::uint64_t sid);
  // Whether a frame written by the session opened as number `open` may go to
  // the relay: not while a later "open" holds its sid (the relay would hand
  // it to that newer viewer), nor once the session was let go for a newer
  // one (the relay has had its "close"). `last` marks the session's final
  // frame, after which nothing more comes from it.
  bool current(std::uint64_t sid, std::uint64_t open, bool last);

 private:
  // Told by the session, from its own thread, once its viewer is admitted.
  struct Mark {
    std::atomic<bool> admitted{false};
  };
  struct Entry {
    std::uint64_t open = 0;  // which "open" of this connection made it
    async::Sender<std::string> to_session;
    std::shared_ptr<Mark> mark;
  };
  struct Waiting {
    std::uint64_t sid;
    std::uint64_t open;
  };
  // Drops from `waiting_` what is no longer an unsigned session of the table.
  void forget_settled();

  std::unordered_map<std::uint64_t, Entry> entries_;
  std::deque<Waiting> waiting_;                 // sessions not signed in, oldest first
  std::unordered_set<std::uint64_t> let_go_;    // "open" numbers of sessions let go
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
