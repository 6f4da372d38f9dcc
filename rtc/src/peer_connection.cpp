/*
 * Public face of the peer connection. It gives names for the state enums and provides an
 * IceGatherer that starts ICE gathering ahead of a connection. PeerConnection::create builds a
 * PeerConnectionCore on a strand of the given executor and wraps it in a handle. The handle
 * forwards every call to the shared core and closes it when the handle is destroyed.
 */
#include "rtc/peer_connection.hpp"

#include "ice_transport.hpp"
#include "nice_library.hpp"
#include "peer_connection_core.hpp"

namespace rtc {

std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Unspecified";
}

std::string_view to_string(GatheringState state) {
  switch (state) {
    case GatheringState::New:
      return "new";
    case GatheringState::Gathering:
      return "gathering";
    case GatheringState::Complete:
      return "complete";
  }
  return "Unspecified";
}

namespace {

class PeerConnectionHandle : public PeerConnection {
 public:
  explicit PeerConnectionHandle(std::shared_ptr<detail::PeerConnectionCore> core) : core_(std::move(core)) {}
  // Closing here makes dropping the handle end the connection, even though the core is held by
  // shared_ptr.
  ~PeerConnectionHandle() override { core_->close(); }
  Result<std::shared_ptr<RtpSender>> add_track(const TrackInit& init) override { return core_->add_track(init); }
  Result<> set_remote_description(const SessionDescription& offer) override {
    return core_->set_remote_description(offer);
  }
  Result<SessionDescription> create_answer() override { return core_->create_answer(); }
  Result<> set_local_description(const SessionDescription& answer) override {
    return core_->set_local_description(answer);
  }
  std::optional<SessionDescription> local_description() const override { return core_->local_description(); }
  PeerConnectionState state() const override { return core_->state(); }
  void close() override { core_->close(); }

 private:
  std::shared_ptr<detail::PeerConnectionCore> core_;
};

}  // namespace

IceGatherer::IceGatherer(Configuration config, std::unique_ptr<detail::IceTransport> ice)
    : config_(std::move(config)), ice_(std::move(ice)) {}

IceGatherer::~IceGatherer() = default;

// Loads libnice and GLib now rather than at the first agent. load_nice_library remembers a
// failure, so later attempts return the same error.
Result<> prepare_ice() { return detail::load_nice_library(); }

Result<std::unique_ptr<IceGatherer>> IceGatherer::start(const Configuration& config) {
  // The transport starts with empty callbacks; PeerConnectionCore::start installs the real ones
  // when the gatherer is handed over.
  auto ice = detail::IceTransport::create(config, {});
  if (!ice) return std::unexpected(ice.error());
  return std::unique_ptr<IceGatherer>(new IceGatherer(config, std::move(*ice)));
}

Result<std::unique_ptr<PeerConnection>> PeerConnection::create(const Configuration& config, const CodecTable& codecs,
                                                               std::shared_ptr<EventHandler> handler,
                                                               boost::asio::any_io_executor executor,
                                                               std::unique_ptr<IceGatherer> early) {
  // A default EventHandler stands in when none is given, so the core can call the handler
  // unconditionally.
  if (!handler) handler = std::make_shared<EventHandler>();
  if (!executor) return fail("peer connection: no executor");
  std::unique_ptr<detail::IceTransport> ice;
  // The early transport is reused only when it was made for an equal configuration.
  if (early && early->config_ == config) ice = std::move(early->ice_);
  // One made for another configuration closes here, before a new one binds
  // (a fixed port is free again).
  early.reset();
  auto core = std::make_shared<detail::PeerConnectionCore>(codecs, std::move(handler), std::move(executor));
  if (auto r = core->start(config, std::move(ice)); !r) {
    // On failure, close() still runs so that anything start set up, such as the send path, is shut
    // down before the core is released.
    core->close();
    return std::unexpected(r.error());
  }
  return std::unique_ptr<PeerConnection>(new PeerConnectionHandle(std::move(core)));
}

}  // namespace rtc
