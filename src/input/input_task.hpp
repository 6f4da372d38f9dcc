#pragma once
// One task per data channel the browser opens: it injects every message the
// channel delivers and, when the channel ends, releases the buttons still held.
//
// The task reads the channel through a queue of message payloads (text and
// binary alike, as bytes). The WebRTC side feeds it from the channel's
// callbacks with an `InputFeed`: `push` from the message handler, `close` from
// the close handler. Both may be called from any thread and never block.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/queue.hpp"
#include "input/input_state.hpp"

namespace velorin::input {

class InputFeed {
 public:
  // The feed and the receiving side for `input_task`.
  static std::pair<std::shared_ptr<InputFeed>, async::Receiver<std::string>> make();

  // Queues one message; dropped once the feed is closed or the task is gone.
  void push(std::string bytes);
  // The channel has closed: the task handles what is queued, then ends.
  void close();

 private:
  explicit InputFeed(async::Sender<std::string> tx) : tx_(std::move(tx)) {}
  std::mutex mutex_;
  std::optional<async::Sender<std::string>> tx_;
};

// Handles each message until every sending side is gone, then releases held
// buttons. Runs on one worker context; posting happens under the state's lock.
boost::asio::awaitable<void> input_task(async::Receiver<std::string> messages, std::shared_ptr<InputState> state);

}  // namespace velorin::input
