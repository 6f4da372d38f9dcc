/*
 * Runs one answering peer connection. set_remote_description negotiates the offer and creates the
 * DTLS transport. create_answer negotiates again to configure the tracks and write the SDP. ICE
 * callbacks arrive on the GLib thread and are reposted onto strand_, where datagrams are
 * demultiplexed and DTLS timers run. Once DTLS connects, SRTP sessions and optionally an SCTP
 * association are set up, and report and watchdog timers start. mutex_ guards session state shared
 * with API threads, while ice_mutex_ lets any thread send through ice_ as close() marks it closed.
 */
#include "peer_connection_core.hpp"

#include <openssl/rand.h>
#include <openssl/srtp.h>

#include <boost/asio/post.hpp>

#include "base/thread_safety.hpp"
#include "certificate.hpp"
#include "log.hpp"

namespace rtc::detail {
namespace {

constexpr char kTarget[] = "rtc::pc";
using namespace std::chrono_literals;
// Silence that counts as a vanished peer. A live peer answers our SCTP
// heartbeats every second and reports on our media in RTCP.
constexpr auto kDisconnectedAfter = 4s, kFailedAfter = 12s;

// Draws n random bytes and maps each to one of the 62 letters and digits by remainder; the
// constructor uses it for a 16-character CNAME.
std::string random_token(size_t n) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<uint8_t> bytes(n);
  RAND_bytes(bytes.data(), int(n));
  std::string s;
  for (uint8_t b : bytes) s += alphabet[b % 62];
  return s;
}

// Test hook that on_dtls_connected runs just before creating SCTP; run_sctp_start_hook copies it
// under the lock and calls it without the lock held.
base::Mutex hook_mutex;
std::function<void()> sctp_start_hook;

void run_sctp_start_hook() {
  std::function<void()> hook;
  {
    base::MutexLock lock(hook_mutex);
    hook = sctp_start_hook;
  }
  if (hook) hook();
}

}  // namespace

void set_sctp_start_hook(std::function<void()> hook) {
  base::MutexLock lock(hook_mutex);
  sctp_start_hook = std::move(hook);
}

PeerConnectionCore::PeerConnectionCore(CodecTable codecs, std::shared_ptr<EventHandler> handler,
                                       boost::asio::any_io_executor executor)
    : codecs_(std::move(codecs)),
      handler_(std::move(handler)),
      strand_(boost::asio::make_strand(executor)),
      cname_(random_token(16)),
      dtls_timer_(strand_),
      report_timer_(strand_),
      watchdog_(strand_) {
  RAND_bytes(reinterpret_cast<uint8_t*>(&session_id_), sizeof session_id_);
  // Clearing the top bit keeps the random session id within 0..2^63-1.
  session_id_ &= 0x7fffffffffffffffull;
}

PeerConnectionCore::~PeerConnectionCore() { close(); }

// Runs f on the strand with this core, or does nothing if the core has been destroyed by then,
// since only a weak pointer is captured.
template <typename F>
void PeerConnectionCore::post(F&& f) {
  boost::asio::post(strand_, [weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
    if (auto self = weak.lock()) f(*self);
  });
}

// Needs the core to be owned by a shared_ptr, for weak_from_this. The certificate is checked
// first, so a certificate failure returns before any ICE transport is created or adopted.
Result<> PeerConnectionCore::start(const Configuration& config, std::unique_ptr<IceTransport> early) {
  if (auto cert = process_certificate(); !cert) return std::unexpected(cert.error());
  send_path_ = std::make_shared<SendPath>([this](std::span<const uint8_t> d) { return send_datagram(d); },
                                          [this](std::span<const std::span<const uint8_t>> d) { send_datagrams(d); });
  std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
  Strand strand = strand_;
  // ICE callbacks run on the GLib thread: they copy and hand over, nothing more.
  IceTransport::Callbacks cb;
  // The packet is copied because the span's storage belongs to the GLib-side caller and is gone by
  // the time the strand runs.
  cb.on_packet = [weak, strand](std::span<const uint8_t> d) {
    boost::asio::post(strand, [weak, data = std::vector<uint8_t>(d.begin(), d.end())]() mutable {
      if (auto self = weak.lock()) {
        self->on_strand_.assert_held();
        self->handle_datagram(std::move(data));
      }
    });
  };
  cb.on_state = [weak, strand](IceState s) {
    boost::asio::post(strand, [weak, s] {
      if (auto self = weak.lock()) {
        self->on_strand_.assert_held();
        self->on_ice_state(s);
      }
    });
  };
  cb.on_gathering_done = [weak, strand] {
    boost::asio::post(strand, [weak] {
      if (auto self = weak.lock()) {
        log(LogLevel::Debug, kTarget, "gathering complete");
        self->handler_->on_gathering_state(GatheringState::Complete);
      }
    });
  };
  // "gathering" goes to the strand before anything the transport reports.
  post([](PeerConnectionCore& self) { self.handler_->on_gathering_state(GatheringState::Gathering); });
  // An early transport from IceGatherer is already gathering; it gets these callbacks instead of
  // being created anew.
  if (early) {
    early->set_callbacks(std::move(cb));
  } else {
    auto ice = IceTransport::create(config, std::move(cb));
    if (!ice) return std::unexpected(ice.error());
    early = std::move(*ice);
  }
  // ice_ is published under the writer lock, so send_datagram on another thread sees either no
  // transport or the whole one.
  base::WriterLock lock(ice_mutex_);
  ice_ = std::move(early);
  return {};
}

// Tracks can be added only before create_answer, because negotiation binds tracks by their index
// in tracks_. SSRCs must be unique because RTCP is routed to tracks by SSRC.
Result<std::shared_ptr<RtpSender>> PeerConnectionCore::add_track(const TrackInit& init) {
  if (init.kind != "video" && init.kind != "audio") return fail("add_track: kind must be \"video\" or \"audio\"");
  if (init.id.empty() || init.stream_id.empty()) return fail("add_track: track and stream ids must not be empty");
  base::MutexLock lock(mutex_);
  if (closed_) return fail("add_track: the peer connection is closed");
  if (answer_) return fail("add_track: the answer has been made already");
  for (const auto& t : tracks_) {
    if (t->init().ssrc == init.ssrc) return fail("add_track: SSRC already used by another track");
  }
  auto track = std::make_shared<TrackImpl>(init, send_path_);
  auto sender = std::make_shared<SenderImpl>(track);
  tracks_.push_back(track);
  senders_.push_back(sender);
  return sender;
}

Result<> PeerConnectionCore::set_remote_description(const SessionDescription& offer) {
  if (offer.type != SessionDescription::Type::Offer) return fail("set_remote_description: only offers are answered");
  // Parsing is done before taking mutex_.
  auto parsed = sdp::parse(offer.sdp);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<TrackInit> inits;
  {
    base::MutexLock lock(mutex_);
    if (closed_) return fail("set_remote_description: the peer connection is closed");
    if (remote_ || remote_pending_) return fail("set_remote_description: renegotiation is not supported");
    for (const auto& t : tracks_) inits.push_back(t->init());
    remote_pending_ = true;  // one offer only, also against a concurrent call
  }
  // Any failure below lets a corrected offer be tried again.
  struct Pending {
    PeerConnectionCore* self;
    // Clears remote_pending_ on every return, success included. On success remote_ is already set,
    // so a second offer is still refused.
    ~Pending() {
      base::MutexLock lock(self->mutex_);
      self->remote_pending_ = false;
    }
  } pending{this};
  auto n = negotiate(*parsed, codecs_, inits, cname_);
  if (!n) return std::unexpected(n.error());
  // RFC 8842 section 5.3: an actpass offer leaves the role to us. We take the
  // server role: the server picks the SRTP profile, and we prefer
  // AEAD_AES_128_GCM, which browsers support but, as servers themselves,
  // rank below AES128_CM_SHA1_80 (GCM costs the send path far less).
  auto role = n->remote_setup == "passive" ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
  DtlsTransport::Callbacks dcb;
  dcb.send = [this](std::span<const uint8_t> d) { send_datagram(d); };
  dcb.on_connected = [this] {
    on_strand_.assert_held();  // DTLS runs on the strand only
    on_dtls_connected();
  };
  dcb.on_failed = [this](const std::string& why) {
    log(LogLevel::Warn, "rtc::dtls", why);
    set_state(PeerConnectionState::Failed);
  };
  // SCTP packets arrive as DTLS application data and are dropped until on_dtls_connected has set
  // sctp_.
  dcb.on_application_data = [this](std::span<const uint8_t> d) {
    if (sctp_) sctp_->handle_packet(d);
  };
  dcb.on_closed = [this] { set_state(PeerConnectionState::Closed); };
  auto dtls = DtlsTransport::create(role, n->remote_fingerprint, std::move(dcb));
  if (!dtls) return std::unexpected(dtls.error());
  {
    base::MutexLock lock(mutex_);
    dtls_ = std::move(*dtls);
    remote_ = std::move(*parsed);
  }
  // dtls_ is stored before ICE gets the remote credentials, so on_ice_state can start the DTLS
  // client once ICE connects.
  ice_->set_remote(n->remote_ufrag, n->remote_pwd, n->remote_candidates);
  set_state(PeerConnectionState::Connecting);
  return {};
}

Result<SessionDescription> PeerConnectionCore::create_answer() {
  std::vector<TrackInit> inits;
  std::optional<sdp::Session> remote;
  {
    base::MutexLock lock(mutex_);
    if (closed_) return fail("create_answer: the peer connection is closed");
    if (!remote_) return fail("create_answer: no remote offer");
    remote = remote_;
    for (const auto& t : tracks_) inits.push_back(t->init());
  }
  // Negotiating again uses the tracks present now; add_track refuses new ones once answer_ is set.
  auto n = negotiate(*remote, codecs_, inits, cname_);
  if (!n) return std::unexpected(n.error());
  n->answer.session_id = session_id_;
  // The setup line follows the role chosen in set_remote_description: active for client, passive
  // for server.
  n->answer.setup = dtls_->role() == DtlsTransport::Role::Client ? "active" : "passive";
  sdp::Answer answer;
  {
    base::MutexLock lock(mutex_);
    for (size_t i = 0; i < tracks_.size(); ++i) {
      const auto& codecs = n->track_codecs[i];
      // A track sends only if the peer receives it and at least one codec was negotiated; the
      // first negotiated codec is handed to the track.
      tracks_[i]->set_active(n->track_active[i] && !codecs.empty(), codecs.empty() ? nullptr : &codecs.front());
      senders_[i]->set_parameters(RtpParameters{codecs});
    }
    answer_ = std::move(*n);
    answer = answer_with_candidates();
  }
  return SessionDescription{SessionDescription::Type::Answer, sdp::write(answer)};
}

Result<> PeerConnectionCore::set_local_description(const SessionDescription& answer) {
  if (answer.type != SessionDescription::Type::Answer) return fail("set_local_description: only answers are set");
  base::MutexLock lock(mutex_);
  if (closed_) return fail("set_local_description: the peer connection is closed");
  if (!answer_) return fail("set_local_description: no answer has been created");
  // Only our own answer can be applied; its SDP is regenerated on reading.
  auto mine = sdp::parse(answer.sdp);
  if (!mine) return std::unexpected(mine.error());
  local_set_ = true;
  return {};
}

// Adds the fields negotiate leaves out. The candidates and gathering flag are read from ICE at
// each call, so each call reflects gathering so far. Callers hold mutex_.
sdp::Answer PeerConnectionCore::answer_with_candidates() const {
  sdp::Answer a = answer_->answer;
  a.ice_ufrag = ice_->ufrag();
  a.ice_pwd = ice_->pwd();
  a.fingerprint = (*process_certificate())->fingerprint;
  a.candidates = ice_->local_candidates();
  a.gathering_complete = ice_->gathering_done();
  return a;
}

std::optional<SessionDescription> PeerConnectionCore::local_description() const {
  base::MutexLock lock(mutex_);
  if (!local_set_ || closed_) return std::nullopt;
  return SessionDescription{SessionDescription::Type::Answer, sdp::write(answer_with_candidates())};
}

PeerConnectionState PeerConnectionCore::state() const {
  base::MutexLock lock(mutex_);
  return state_;
}

// Closed is final and Failed can only move to Closed; a repeated state is dropped, so handlers see
// each change once. Example: Failed then Connected is ignored, and Failed then Closed is
// delivered.
void PeerConnectionCore::set_state(PeerConnectionState s) {
  {
    base::MutexLock lock(mutex_);
    if (state_ == s || state_ == PeerConnectionState::Closed) return;
    if (state_ == PeerConnectionState::Failed && s != PeerConnectionState::Closed) return;
    state_ = s;
  }
  log(LogLevel::Info, kTarget, "state ", to_string(s));
  // Posting keeps the state events in the strand's order with the other handler calls.
  post([s](PeerConnectionCore& self) { self.handler_->on_connection_state(s); });
}

// Returns false when ICE is closed or not yet set. The reader lock lets many threads send at once,
// while close() waits on the writer lock.
bool PeerConnectionCore::send_datagram(std::span<const uint8_t> datagram) {
  base::ReaderLock lock(ice_mutex_);
  if (ice_closed_ || !ice_) return false;
  return ice_->send(datagram);
}

void PeerConnectionCore::send_datagrams(std::span<const std::span<const uint8_t>> datagrams) {
  base::ReaderLock lock(ice_mutex_);
  if (ice_closed_ || !ice_) return;
  ice_->send_many(datagrams);
}

// Only the first Connected counts. As DTLS client we start the handshake here; as server we wait
// for the client's first datagram in handle_datagram.
void PeerConnectionCore::on_ice_state(IceState s) {
  if (s == IceState::Failed) {
    log(LogLevel::Warn, "rtc::ice", "ICE failed");
    set_state(PeerConnectionState::Failed);
    return;
  }
  if (s != IceState::Connected || ice_connected_) return;
  ice_connected_ = true;
  last_rx_ = std::chrono::steady_clock::now();
  if (dtls_ && dtls_->role() == DtlsTransport::Role::Client) {
    dtls_->start();
    arm_dtls_timer();
  }
}

void PeerConnectionCore::handle_datagram(std::vector<uint8_t> d) {
  // An empty datagram is dropped before its first byte is read.
  if (d.empty()) return;
  {
    base::MutexLock lock(mutex_);
    if (closed_) return;
  }
  last_rx_ = std::chrono::steady_clock::now();
  // Any datagram from the peer turns Disconnected back into Connected.
  if (state() == PeerConnectionState::Disconnected) set_state(PeerConnectionState::Connected);
  uint8_t first = d[0];
  // RFC 7983 section 7: demultiplexing by the first byte.
  if (first >= 20 && first <= 63) {
    if (!dtls_) return;
    dtls_->handle_datagram(d);
    // The DTLS timer is rearmed after each DTLS datagram because the handshake's timeout can
    // change.
    arm_dtls_timer();
  } else if (first >= 128 && first <= 191) {
    // RTP from the peer is ignored; only RTCP, which shares the 128..191 range, is handled.
    if (rtcp::is_rtcp(d)) handle_rtcp(std::move(d));
  }
}

void PeerConnectionCore::handle_rtcp(std::vector<uint8_t> packet) {
  // RTCP is dropped until on_dtls_connected has set up the inbound SRTP session.
  if (!srtcp_in_) return;
  auto n = srtcp_in_->unprotect_rtcp(packet.data(), packet.size());
  if (!n) return;  // forged or damaged: dropped
  // Only the first *n bytes are parsed: the unprotected length returned by unprotect_rtcp.
  auto parsed = rtcp::parse({packet.data(), *n});
  if (!parsed) {
    log(LogLevel::Debug, kTarget, parsed.error().message);
    return;
  }
  // Tracks are copied under the lock, so retransmits and handler calls run without mutex_ held.
  std::vector<std::shared_ptr<TrackImpl>> tracks;
  {
    base::MutexLock lock(mutex_);
    tracks = tracks_;
  }
  auto track_of = [&](uint32_t ssrc) -> TrackImpl* {
    for (auto& t : tracks) {
      if (t->init().ssrc == ssrc) return t.get();
    }
    return nullptr;
  };
  // All the packet's NACKs for one track are answered together, so that the
  // track's limits apply to the packet as a whole.
  for (auto& t : tracks) {
    std::vector<uint16_t> seqs;
    for (const auto& nack : parsed->nacks) {
      if (nack.media_ssrc == t->init().ssrc) seqs.insert(seqs.end(), nack.seqs.begin(), nack.seqs.end());
    }
    if (!seqs.empty()) t->retransmit(seqs);
  }
  // Keyframe requests are passed on only for SSRCs of our tracks; a PLI for any other SSRC is
  // ignored.
  for (uint32_t ssrc : parsed->pli) {
    if (track_of(ssrc)) handler_->on_keyframe_request(ssrc, KeyframeRequest::Pli);
  }
  for (uint32_t ssrc : parsed->fir) {
    if (track_of(ssrc)) handler_->on_keyframe_request(ssrc, KeyframeRequest::Fir);
  }
}

// Runs on the strand after the handshake. The keys give the send path its outbound SRTP session
// and handle_rtcp its inbound one. A key setup failure fails the connection.
void PeerConnectionCore::on_dtls_connected() {
  auto keys = dtls_->srtp_keys();
  log(LogLevel::Info, "rtc::dtls", "connected, SRTP profile ",
      keys->profile == SRTP_AEAD_AES_128_GCM ? "AEAD_AES_128_GCM" : "AES128_CM_SHA1_80");
  auto out = SrtpSession::create(keys->profile, keys->local, SrtpSession::Direction::Outbound);
  auto in = SrtpSession::create(keys->profile, keys->remote, SrtpSession::Direction::Inbound);
  if (!out || !in) {
    log(LogLevel::Error, "rtc::srtp", !out ? out.error().message : in.error().message);
    set_state(PeerConnectionState::Failed);
    return;
  }
  send_path_->set_srtp(std::move(*out));
  srtcp_in_ = std::move(*in);
  std::optional<uint16_t> sctp_port;
  uint64_t max_message = 0;
  {
    base::MutexLock lock(mutex_);
    // A close() during the handshake stops setup here, so SCTP is not started.
    if (closed_) return;
    if (answer_) {
      sctp_port = answer_->remote_sctp_port;
      max_message = answer_->remote_max_message_size;
    }
  }
  run_sctp_start_hook();
  if (sctp_port) {
    SctpTransport::Callbacks scb;
    // SCTP packets go out as DTLS application data; a send failure is ignored.
    scb.send = [this](std::span<const uint8_t> d) { (void)dtls_->send_application(d); };
    Strand strand = strand_;
    scb.post = [strand](std::function<void()> f) { boost::asio::post(strand, std::move(f)); };
    scb.on_channel = [this](std::shared_ptr<DataChannel> ch) { handler_->on_data_channel(std::move(ch)); };
    // Our port is 5000, as written in the answer; the third argument is whether we are the DTLS
    // client.
    auto sctp = SctpTransport::create(5000, *sctp_port, dtls_->role() == DtlsTransport::Role::Client, max_message,
                                      std::move(scb));
    // An SCTP failure is only logged; the connection still becomes Connected for media.
    if (!sctp) {
      log(LogLevel::Error, "rtc::sctp", sctp.error().message);
    } else {
      // close() may have come since the check above; it closes what it finds
      // in sctp_, and what it did not find is closed here.
      bool closed;
      {
        base::MutexLock lock(mutex_);
        closed = closed_;
        if (!closed) sctp_ = *sctp;
      }
      if (closed) {
        (*sctp)->close();
        return;
      }
    }
  }
  set_state(PeerConnectionState::Connected);
  arm_report_timer();
  arm_watchdog();
}

// Rearms from DTLS's own timeout after each event; no timeout means nothing is pending.
// expires_after cancels any earlier wait, whose handler then gets an error and returns.
void PeerConnectionCore::arm_dtls_timer() {
  if (!dtls_) return;
  auto t = dtls_->timeout();
  if (!t) return;
  dtls_timer_.expires_after(*t);
  dtls_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->on_strand_.assert_held();
    self->dtls_->handle_timeout();
    self->arm_dtls_timer();
  });
}

// RFC 3550 section 6.2: one sender report per second per sending stream.
void PeerConnectionCore::arm_report_timer() {
  report_timer_.expires_after(1s);
  report_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->on_strand_.assert_held();
    std::vector<std::shared_ptr<TrackImpl>> tracks;
    {
      base::MutexLock lock(self->mutex_);
      if (self->closed_) return;
      tracks = self->tracks_;
    }
    for (auto& t : tracks) {
      // A track with no sender info yet sends no report.
      if (auto info = t->sender_info())
        (void)self->send_path_->send_rtcp(rtcp::build_sender_report(*info, self->cname_));
    }
    self->arm_report_timer();
  });
}

// Every 500 ms, compares the silence since last_rx_ with the limits. More than 4 s while Connected
// gives Disconnected. More than 12 s gives Failed and ends the checks. Example: 5 s of silence
// gives Disconnected, and the next datagram restores Connected in handle_datagram.
void PeerConnectionCore::arm_watchdog() {
  watchdog_.expires_after(500ms);
  watchdog_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->on_strand_.assert_held();
    auto silence = std::chrono::steady_clock::now() - self->last_rx_;
    auto s = self->state();
    if (s == PeerConnectionState::Failed || s == PeerConnectionState::Closed) return;
    if (silence > kFailedAfter) {
      log(LogLevel::Warn, kTarget, "nothing heard from the peer for ", kFailedAfter.count(), " s");
      self->set_state(PeerConnectionState::Failed);
      return;
    }
    if (silence > kDisconnectedAfter && s == PeerConnectionState::Connected) {
      self->set_state(PeerConnectionState::Disconnected);
    }
    self->arm_watchdog();
  });
}

// Runs once; later calls return at once. SCTP closes first so its ABORT can still go out, then
// DTLS, the send path and ICE. ice_closed_ is set under the writer lock before ice_->close(), so
// no sender is still inside ice_->send when ICE closes.
void PeerConnectionCore::close() {
  std::shared_ptr<SctpTransport> sctp;
  {
    base::MutexLock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    sctp = sctp_;
  }
  if (sctp) sctp->close();  // an ABORT still goes out through DTLS and ICE
  if (dtls_) dtls_->close();
  if (send_path_) send_path_->shutdown();
  std::unique_ptr<IceTransport> ice;
  {
    base::WriterLock lock(ice_mutex_);
    ice_closed_ = true;
  }
  if (ice_) ice_->close();
  bool was_closed = false;
  {
    base::MutexLock lock(mutex_);
    // state_ is set directly rather than through set_state, so even a Failed connection ends
    // Closed. was_closed catches a Closed already set by DTLS's on_closed.
    was_closed = state_ == PeerConnectionState::Closed;
    state_ = PeerConnectionState::Closed;
  }
  // The closed event and the timers' end run on the strand; the handler is
  // held by the posted work, so it is delivered even if this object goes. A
  // connection the remote side had already closed reports it only once.
  if (!was_closed) {
    log(LogLevel::Info, kTarget, "state closed");
    boost::asio::post(strand_, [handler = handler_] { handler->on_connection_state(PeerConnectionState::Closed); });
  }
  // The timers are cancelled on the strand, where their handlers run. If the core is already being
  // destroyed, the post does nothing and the timers go with the object.
  post([](PeerConnectionCore& self) {
    self.on_strand_.assert_held();
    self.dtls_timer_.cancel();
    self.report_timer_.cancel();
    self.watchdog_.cancel();
  });
}

}  // namespace rtc::detail
