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
  void handle_datagram(std::vector<uint8_t> datagram);
  void handle_rtcp(std::vector<uint8_t> packet);
  void on_ice_state(IceState state);
  void on_dtls_connected();
  void arm_dtls_timer();
  void arm_report_timer();
  void arm_watchdog();

  // Any thread.
  void set_state(PeerConnectionState s);
  bool send_datagram(std::span<const uint8_t> datagram);
  void send_datagrams(std::span<const std::span<const uint8_t>> datagrams);
  sdp::Answer answer_with_candidates() const;
  template <typename F>
  void post(F&& f);

  CodecTable codecs_;
  std::shared_ptr<EventHandler> handler_;
  Strand strand_;
  std::string cname_;
  uint64_t session_id_;

  mutable std::mutex mutex_;  // guards what follows up to the transports
  PeerConnectionState state_ = PeerConnectionState::New;
  bool closed_ = false;
  std::vector<std::shared_ptr<TrackImpl>> tracks_;
  std::vector<std::shared_ptr<SenderImpl>> senders_;
  std::optional<sdp::Session> remote_;
  bool remote_pending_ = false;       // set_remote_description is under way
  std::optional<Negotiated> answer_;  // the answer made by create_answer
  bool local_set_ = false;

  std::shared_mutex ice_mutex_;  // shared by senders, unique to stop sending
  bool ice_closed_ = false;
  std::unique_ptr<IceTransport> ice_;
  std::shared_ptr<SendPath> send_path_;
  std::unique_ptr<DtlsTransport> dtls_;    // made by set_remote_description
  std::shared_ptr<SctpTransport> sctp_;    // made on the strand once DTLS is up
  std::unique_ptr<SrtpSession> srtcp_in_;  // strand only

  // Strand only.
  boost::asio::steady_timer dtls_timer_, report_timer_, watchdog_;
  std::chrono::steady_clock::time_point last_rx_;
  bool ice_connected_ = false;
};

}  // namespace rtc::detail
