#pragma once
// A WebRTC peer connection that answers a remote offer.
//
// Threads: libnice runs on the layer's own GLib thread; everything else runs
// on a strand of the Asio executor given to create(). Every EventHandler
// method and every DataChannel handler runs on that strand, never
// concurrently, and must not block. The methods of PeerConnection are
// thread-safe. create(), set_remote_description() and close() wait for the
// GLib thread (create() also for name resolution, close() up to 2 s while
// TURN allocations are released); none of them waits for the strand, so
// they may be called from a handler as well.
//
// Ownership: create() returns the only owning handle. Dropping it closes the
// connection. The handler, tracks, senders and data channels are shared.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/codec.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/error.hpp"
#include "rtc/track.hpp"

namespace rtc {

struct IceServer {
  // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]",
  // "turns:host[:port][?transport=tcp]". Host names are resolved when the
  // peer connection is created.
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

struct Configuration {
  std::vector<IceServer> ice_servers;
  // "ADDR:PORT": 0.0.0.0 for every IPv4 interface, otherwise one interface
  // address; port 0 lets the system choose.
  std::string listen_address = "0.0.0.0:0";
  bool operator==(const Configuration&) const = default;
};

namespace detail {
class IceTransport;
}

// Loads the ICE libraries if no one has yet. The first gatherer or peer
// connection of the process does it anyway, at a cost of some 20 ms; a caller
// that expects one soon may call this ahead. Blocks while it loads; any
// thread. Fails as the first peer connection then would; a failed load is
// not tried again, later calls fail at once with the same error.
Result<> prepare_ice();

// ICE candidate gathering begun before the offer is there, so that the answer
// need not wait for it. Started with the configuration the peer connection
// will be made with, then handed to PeerConnection::create, which takes over
// its socket, credentials and candidates (already gathered or still coming).
//
// Threads: start() resolves the servers' names and waits for the GLib thread,
// as create() does; the destructor of an unused gatherer closes it, which
// waits like PeerConnection::close(). Neither belongs on a thread that must
// not block.
class IceGatherer {
 public:
  static Result<std::unique_ptr<IceGatherer>> start(const Configuration& config);
  ~IceGatherer();
  IceGatherer(const IceGatherer&) = delete;
  IceGatherer& operator=(const IceGatherer&) = delete;

  const Configuration& configuration() const { return config_; }

 private:
  friend class PeerConnection;
  IceGatherer(Configuration config, std::unique_ptr<detail::IceTransport> ice);
  Configuration config_;
  std::unique_ptr<detail::IceTransport> ice_;
};

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class GatheringState { New, Gathering, Complete };
enum class KeyframeRequest { Pli, Fir };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view to_string(PeerConnectionState state);
std::string_view to_string(GatheringState state);

struct SessionDescription {
  enum class Type { Offer, Answer };
  Type type = Type::Offer;
  std::string sdp;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void on_connection_state(PeerConnectionState) {}
  virtual void on_gathering_state(GatheringState) {}
  virtual void on_data_channel(std::shared_ptr<DataChannel>) {}
  // A PLI or FIR from the remote peer for the local stream with this SSRC.
  virtual void on_keyframe_request(uint32_t /*ssrc*/, KeyframeRequest) {}
};

class PeerConnection {
 public:
  // Resolves the ICE servers' host names (blocking, at most a few seconds),
  // binds the UDP port and starts gathering candidates. Fails on an
  // unusable listening address, a port that cannot be bound, or an ICE
  // server URL that does not parse or resolve. With `early`, started with
  // the same configuration, its gathering is taken over instead; one started
  // with another configuration is closed and gathering starts anew.
  static Result<std::unique_ptr<PeerConnection>> create(const Configuration& config, const CodecTable& codecs,
                                                        std::shared_ptr<EventHandler> handler,
                                                        boost::asio::any_io_executor executor,
                                                        std::unique_ptr<IceGatherer> early = nullptr);
  virtual ~PeerConnection() = default;

  // Adds a local track before the answer is made.
  virtual Result<std::shared_ptr<RtpSender>> add_track(const TrackInit& init) = 0;

  // Takes the remote offer (malformed SDP is an error).
  virtual Result<> set_remote_description(const SessionDescription& offer) = 0;
  // Answers the remote offer; fails without one.
  virtual Result<SessionDescription> create_answer() = 0;
  virtual Result<> set_local_description(const SessionDescription& answer) = 0;
  // The local answer with every candidate gathered so far; none before
  // set_local_description.
  virtual std::optional<SessionDescription> local_description() const = 0;

  virtual PeerConnectionState state() const = 0;

  // Closes everything and waits until the sockets are gone; the "closed"
  // state event follows on the strand. Data channels get their close events.
  // Idempotent.
  virtual void close() = 0;
};

}  // namespace rtc
