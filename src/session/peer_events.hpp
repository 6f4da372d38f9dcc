#pragma once
// The peer connection's reports, turned into events on the session's queue,
// and one input task per data channel the browser opens.
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "async/queue.hpp"
#include "input/input_state.hpp"
#include "rtc/peer_connection.hpp"

namespace velorin::session {

// What the session hears from its peer connection. One byte.
enum class SessionEvent : std::uint8_t {
  Connected,
  GatheringComplete,
  Failed,  // ConnectionState "failed"
  Closed,  // ConnectionState "closed"
};

// Runs on the WebRTC layer's strand; never waits. Posting to a session that
// has ended drops the event.
class PeerEventHandler final : public rtc::EventHandler {
 public:
  PeerEventHandler(async::Sender<SessionEvent> events, std::shared_ptr<input::InputState> input,
                   boost::asio::any_io_executor executor)
      : events_(std::move(events)), input_(std::move(input)), executor_(std::move(executor)) {}

  void on_connection_state(rtc::PeerConnectionState state) override;
  void on_gathering_state(rtc::GatheringState state) override;
  void on_data_channel(std::shared_ptr<rtc::DataChannel> channel) override;

 private:
  async::Sender<SessionEvent> events_;
  std::shared_ptr<input::InputState> input_;
  boost::asio::any_io_executor executor_;
};

}  // namespace velorin::session
