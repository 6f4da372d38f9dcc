#include "session/peer_events.hpp"

#include "async/spawn.hpp"
#include "input/input_task.hpp"
#include "util/log.hpp"

namespace velorin::session {
namespace {
const log::Target logger("velorin::session");
}

void PeerEventHandler::on_connection_state(rtc::PeerConnectionState state) {
  logger.info("WebRTC: {}", rtc::to_string(state));
  switch (state) {
    case rtc::PeerConnectionState::Connected: events_.try_send(SessionEvent::Connected); break;
    case rtc::PeerConnectionState::Failed: events_.try_send(SessionEvent::Failed); break;
    case rtc::PeerConnectionState::Closed: events_.try_send(SessionEvent::Closed); break;
    default: break;
  }
}

void PeerEventHandler::on_gathering_state(rtc::GatheringState state) {
  if (state == rtc::GatheringState::Complete) events_.try_send(SessionEvent::GatheringComplete);
}

void PeerEventHandler::on_data_channel(std::shared_ptr<rtc::DataChannel> channel) {
  auto [feed, messages] = input::InputFeed::make();
  channel->on_message([feed](rtc::DataChannelMessage m) { feed->push(std::move(m.data)); });
  channel->on_close([feed] { feed->close(); });
  spawn_detached(executor_, input::input_task(std::move(messages), input_), "input_task");
}

}  // namespace velorin::session
