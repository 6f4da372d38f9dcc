#pragma once
// The peer connection's inner object: owns the transports and runs their
// events on one strand. PeerConnection handles (peer_connection.cpp) own it.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/thread_safety.hpp"
#include "dtls_transport.hpp"
#include "ice_transport.hpp"
#include "media_path.hpp"
#include "negotiation.hpp"
#include "rtc/peer_connection.hpp"
#include "sctp_transport.hpp"

namespace rtc::detail {

// Tests only: runs on the strand when DTLS is up, once the connection has
// been found open and before its SCTP transport is made, so that a test can
// close the connection at that moment. Set while no peer connection exists.
void set_sctp_start_hook(std::function<void()> hook);

class PeerConnectionCore : public std::enable_shared_from_this<PeerConnectionCore> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  PeerConnectionCore(CodecTable codecs, std::shared_ptr<EventHandler> handler, boost::asio::any_io_executor executor);
  ~PeerConnectionCore();

  // Gathers anew, or takes over `early` (gathering under the same
  // configuration) when there is one.
  Result<> start(const Configuration& config, std::unique_ptr<IceTransport> early = nullptr);
  Result<std::shared_ptr<RtpSender>> add_track(const TrackInit& init);
  Result<> set_remote_description(const SessionDescription& offer);
  Result<SessionDescription> create_answer();
  Result<> set_local_description(const SessionDescription& answer);
  std::optional<SessionDescription> local_description() const;
  PeerConnectionState state() const;
  void close();

 private:
  // On the strand.
  void handle_datagram(std::vector<uint8_t> datagram) REQUIRES(on_strand_);
  void handle_rtcp(std::vector<uint8_t> packet) REQUIRES(on_strand_);
  void on_ice_state(IceState state) REQUIRES(on_strand_);
  void on_dtls_connected() REQUIRES(on_strand_);
  void arm_dtls_timer() REQUIRES(on_strand_);
  void arm_report_timer() REQUIRES(on_strand_);
  void arm_watchdog() REQUIRES(on_strand_);

  // Any thread.
  void set_state(PeerConnectionState s);
  bool send_datagram(std::span<const uint8_t> datagram);
  void send_datagrams(std::span<const std::span<const uint8_t>> datagrams);
  sdp::Answer answer_with_candidates() const REQUIRES(mutex_);
  // Runs f(*this) on the strand unless this object is gone by then.
  template <typename F>
  void post(F&& f);

  CodecTable codecs_;
  std::shared_ptr<EventHandler> handler_;
  Strand strand_;
  // Held by whatever runs on strand_: its handlers claim it first thing.
  base::ThreadRole on_strand_;
  std::string cname_;
  uint64_t session_id_;

  mutable base::Mutex mutex_;
  PeerConnectionState state_ GUARDED_BY(mutex_) = PeerConnectionState::New;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::vector<std::shared_ptr<TrackImpl>> tracks_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<SenderImpl>> senders_ GUARDED_BY(mutex_);
  std::optional<sdp::Session> remote_ GUARDED_BY(mutex_);
  bool remote_pending_ GUARDED_BY(mutex_) = false;       // set_remote_description is under way
  std::optional<Negotiated> answer_ GUARDED_BY(mutex_);  // the answer made by create_answer
  bool local_set_ GUARDED_BY(mutex_) = false;

  base::SharedMutex ice_mutex_;  // shared by senders, unique to stop sending
  bool ice_closed_ GUARDED_BY(ice_mutex_) = false;
  // The transports below are set once, each before anything can use it:
  // ICE and the send path by start(), DTLS by set_remote_description()
  // before ICE is given the remote candidates (so before any datagram can
  // reach the strand), SCTP on the strand under mutex_ (close() reads it
  // under mutex_ as well).
  std::unique_ptr<IceTransport> ice_;
  std::shared_ptr<SendPath> send_path_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;
  std::unique_ptr<SrtpSession> srtcp_in_ GUARDED_BY(on_strand_);

  // Their handlers run on the strand (the timers are bound to it).
  boost::asio::steady_timer dtls_timer_ GUARDED_BY(on_strand_),
      report_timer_ GUARDED_BY(on_strand_), watchdog_ GUARDED_BY(on_strand_);
  std::chrono::steady_clock::time_point last_rx_ GUARDED_BY(on_strand_);
  bool ice_connected_ GUARDED_BY(on_strand_) = false;
};

}  // namespace rtc::detail
