/*
 * Runs WebRTC data channels over one usrsctp socket per transport, fed and drained in memory
 * instead of over the network. Each transport gets an id that usrsctp uses as its AF_CONN address
 * and as the socket's ulp_info. The global callbacks look the id up in the registry under
 * registry_mutex, so packets and events for a transport already removed are dropped. Outgoing
 * packets go to cb_.send; incoming ones enter through handle_packet. Received data is joined per
 * stream in on_receive, then posted through cb_.post to handle_message, which serves DCEP open and
 * ack messages or hands data to the stream's channel. close() tears down in a fixed order so no
 * callback reaches a closed transport.
 */
#include "sctp_transport.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

#include "base/thread_safety.hpp"
#include "data_channel_impl.hpp"
#include "dcep.hpp"
#include "log.hpp"
#include "sctp_clock.hpp"

namespace rtc::detail {
namespace {

// Payload protocol identifiers from RFC 8831: DCEP control, string and binary data, their partial
// forms, and the empty-message forms.
constexpr uint32_t kPpidControl = 50, kPpidString = 51, kPpidStringPartial = 52, kPpidBinary = 53,
                   kPpidBinaryPartial = 54, kPpidStringEmpty = 56, kPpidBinaryEmpty = 57;
// Largest message this side joins or sends (256 KiB), whatever the peer allows.
constexpr size_t kMaxMessage = 262144;
constexpr char kTarget[] = "rtc::sctp";

// usrsctp is one library per process: transports are found by an id that
// usrsctp carries as the AF_CONN address and as the socket's ulp_info, so a
// callback for a transport that is already gone finds nothing.
base::SharedMutex registry_mutex;
std::unordered_map<uintptr_t, SctpTransport*> registry;
// Starts at 1 and only grows, so an id is never reused and a late callback never finds a newer
// transport by mistake.
std::atomic<uintptr_t> next_id{1};

// usrsctp calls this for data and notifications; it passes ownership of data, which is freed after
// the lookup whether or not the transport still exists.
int receive_cb(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo info, int flags,
               void* ulp_info) {
  if (data) {
    base::ReaderLock lock(registry_mutex);
    auto it = registry.find(reinterpret_cast<uintptr_t>(ulp_info));
    if (it != registry.end()) {
      std::span bytes(static_cast<const uint8_t*>(data), len);
      if (flags & MSG_NOTIFICATION) {
        it->second->on_notification(bytes);
      } else {
        it->second->on_receive(info.rcv_sid, ntohl(info.rcv_ppid), bytes, flags);
      }
    }
    free(data);
  }
  return 1;
}

template <typename T>
bool set_option(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

// Packs the transport id as the address, so sctp_conn_output and receive_cb recover it as a key.
sockaddr_conn conn_address(uintptr_t id, uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

}  // namespace

// usrsctp calls this to send a packet; if the id is no longer registered the packet is dropped but
// still reported as sent.
int sctp_conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  base::ReaderLock lock(registry_mutex);
  auto it = registry.find(reinterpret_cast<uintptr_t>(addr));
  if (it != registry.end()) it->second->on_output({static_cast<const uint8_t*>(buffer), length});
  return 0;
}

// A peer that gave no maximum message size is taken to accept 65536 bytes. The DTLS client opens
// even stream ids and the server odd ones, so the two sides never pick the same id.
SctpTransport::SctpTransport(bool dtls_client, uint64_t remote_max_message_size, Callbacks callbacks)
    : remote_max_message_size_(remote_max_message_size ? remote_max_message_size : 65536),
      cb_(std::move(callbacks)),
      next_sid_(dtls_client ? 0 : 1) {
  sctp_clock_acquire();  // released by close()
}

Result<std::shared_ptr<SctpTransport>> SctpTransport::create(uint16_t local_port, uint16_t remote_port,
                                                             bool dtls_client, uint64_t remote_max_message_size,
                                                             Callbacks callbacks) {
  std::shared_ptr<SctpTransport> t(new SctpTransport(dtls_client, remote_max_message_size, std::move(callbacks)));
  t->id_ = next_id++;
  {
    base::WriterLock lock(registry_mutex);
    // Registered before the socket exists, because usrsctp can call back as soon as the socket is
    // made.
    registry[t->id_] = t.get();
  }
  usrsctp_register_address(reinterpret_cast<void*>(t->id_));
  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive_cb, nullptr, 0, reinterpret_cast<void*>(t->id_));
  // On this and the later failures t is dropped; its destructor runs close(), which deregisters it
  // and releases the clock.
  if (!s) return fail(cat("SCTP: cannot create the socket: ", std::strerror(errno)));
  {
    base::WriterLock lock(t->sock_mutex_);  // registered already: usrsctp may call back
    t->sock_ = s;
  }
  usrsctp_set_non_blocking(s, 1);
  linger lg{1, 0};
  set_option(s, SOL_SOCKET, SO_LINGER, lg);
  set_option(s, SOL_SOCKET, SO_SNDBUF, int(4 * 1024 * 1024));
  set_option(s, SOL_SOCKET, SO_RCVBUF, int(4 * 1024 * 1024));
  // Lets streams be reset, which is how a channel is closed (see reset_stream and the stream reset
  // events).
  sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  set_option(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  set_option(s, IPPROTO_SCTP, SCTP_NODELAY, int(1));
  set_option(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, int(1));
  // Association changes end the channels, stream resets close single channels, and failed sends
  // are reported as notifications.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    set_option(s, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  sctp_initmsg init{};
  // Asks for 1024 streams each way, so stream ids up to 1023.
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  set_option(s, IPPROTO_SCTP, SCTP_INITMSG, init);
  // Heartbeats every second keep traffic flowing back from a live peer, which
  // is how a vanished peer is noticed; 1200-byte packets fit every path.
  sctp_paddrparams params{};
  params.spp_assoc_id = SCTP_ALL_ASSOC;
  params.spp_flags = SPP_HB_ENABLE | SPP_PMTUD_DISABLE;
  params.spp_hbinterval = 1000;
  params.spp_pathmtu = 1200;
  set_option(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
  sockaddr_conn local = conn_address(t->id_, local_port);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return fail(cat("SCTP: bind failed: ", std::strerror(errno)));
  }
  sockaddr_conn remote = conn_address(t->id_, remote_port);
  // The socket is non-blocking, so EINPROGRESS just means the handshake goes on through later
  // packets.
  if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    return fail(cat("SCTP: connect failed: ", std::strerror(errno)));
  }
  return t;
}

SctpTransport::~SctpTransport() { close(); }

// Number of transports still registered, i.e. not yet closed.
size_t SctpTransport::open_transports() {
  base::ReaderLock lock(registry_mutex);
  return registry.size();
}

// A second call returns at closed_. The socket goes first, under the writer lock, so no
// handle_packet, send_message or reset_stream is inside usrsctp for it. Then the address and the
// registry entry go, and only then is the clock released.
void SctpTransport::close() {
  std::map<uint16_t, std::shared_ptr<DataChannelImpl>> channels;
  {
    base::MutexLock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    channels.swap(channels_);
  }
  {
    base::WriterLock lock(sock_mutex_);
    if (sock_) usrsctp_close(sock_);  // SO_LINGER 0: an ABORT goes out at once
    sock_ = nullptr;
  }
  // From here on no usrsctp callback reaches this object.
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  {
    base::WriterLock lock(registry_mutex);
    registry.erase(id_);
  }
  sctp_clock_release();
  // The channels are told through cb_.post, not directly, after every lock has been released.
  for (auto& [sid, ch] : channels) cb_.post([ch] { ch->closed_by_transport(); });
}

// The packet is read under the socket lock, shared: usrsctp cannot take a
// packet for a socket that another thread is closing at that moment (both
// would free the socket, as when the peer's ABORT arrives while we close).
// Once closed, the transport reads nothing more.
void SctpTransport::handle_packet(std::span<const uint8_t> packet) {
  base::ReaderLock sock_lock(sock_mutex_);
  if (!sock_) return;
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
}

void SctpTransport::on_output(std::span<const uint8_t> packet) {
  if (cb_.send) cb_.send(packet);
}

// Joins pieces of one message per stream until MSG_EOR. A message going over kMaxMessage is
// dropped whole: the parts so far are discarded and the remaining pieces are appended from empty
// again.
void SctpTransport::on_receive(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data, int flags) {
  std::string whole;
  {
    base::MutexLock lock(mutex_);
    std::string& part = partial_[sid];
    if (part.size() + data.size() > kMaxMessage) {
      log(LogLevel::Warn, kTarget, "message on stream ", sid, " larger than ", kMaxMessage, " bytes dropped");
      part.clear();
      part.shrink_to_fit();
      return;
    }
    part.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (!(flags & MSG_EOR)) return;
    whole.swap(part);
    partial_.erase(sid);
  }
  // The weak pointer lets the posted work do nothing if the transport is gone before it runs.
  cb_.post([self = weak_from_this(), sid, ppid, whole = std::move(whole)]() mutable {
    if (auto t = self.lock()) t->handle_message(sid, ppid, std::move(whole));
  });
}

void SctpTransport::on_notification(std::span<const uint8_t> data) {
  if (auto state = association_change(data)) {
    log(LogLevel::Debug, kTarget, "association state ", *state);
    // Lost, shut down, or never set up: every channel is taken out of the map and told the
    // transport is gone, on the posted thread.
    if (*state == SCTP_COMM_LOST || *state == SCTP_SHUTDOWN_COMP || *state == SCTP_CANT_STR_ASSOC) {
      cb_.post([self = weak_from_this()] {
        auto t = self.lock();
        if (!t) return;
        std::map<uint16_t, std::shared_ptr<DataChannelImpl>> channels;
        {
          base::MutexLock lock(t->mutex_);
          channels.swap(t->channels_);
        }
        for (auto& [sid, ch] : channels) ch->closed_by_transport();
      });
    }
    return;
  }
  // Every incoming stream reset closes that stream's channel through close_channel, also posted.
  for (uint16_t sid : incoming_stream_resets(data)) {
    cb_.post([self = weak_from_this(), sid] {
      if (auto t = self.lock()) t->close_channel(sid);
    });
  }
}

// RFC 8831 section 6.7: the peer reset its outgoing stream; reset ours too.
void SctpTransport::close_channel(uint16_t sid) {
  std::shared_ptr<DataChannelImpl> ch;
  {
    base::MutexLock lock(mutex_);
    auto it = channels_.find(sid);
    if (it == channels_.end()) return;
    ch = it->second;
    channels_.erase(it);
  }
  // close() resets our outgoing stream; closed_by_transport then reports the channel as closed.
  ch->close();
  ch->closed_by_transport();
}

void SctpTransport::handle_message(uint16_t sid, uint32_t ppid, std::string data) {
  // Control messages are served whether or not a channel exists for the stream.
  if (ppid == kPpidControl) return handle_control(sid, data);
  std::shared_ptr<DataChannelImpl> ch;
  {
    base::MutexLock lock(mutex_);
    auto it = channels_.find(sid);
    if (it != channels_.end()) ch = it->second;
  }
  if (!ch) {
    log(LogLevel::Debug, kTarget, "message on stream ", sid, " without a channel dropped");
    return;
  }
  ch->set_open();  // RFC 8832 section 6: data implies the open was acknowledged
  // The empty PPIDs deliver an empty message whatever bytes came with them; partial PPIDs are
  // delivered like whole ones.
  switch (ppid) {
    case kPpidString:
    case kPpidStringPartial:
      ch->deliver({false, std::move(data)});
      break;
    case kPpidBinary:
    case kPpidBinaryPartial:
      ch->deliver({true, std::move(data)});
      break;
    case kPpidStringEmpty:
      ch->deliver({false, {}});
      break;
    case kPpidBinaryEmpty:
      ch->deliver({true, {}});
      break;
    default:
      log(LogLevel::Debug, kTarget, "message with PPID ", ppid, " dropped");
  }
}

// RFC 8832 section 5.1: DATA_CHANNEL_OPEN; section 5.2: DATA_CHANNEL_ACK.
void SctpTransport::handle_control(uint16_t sid, const std::string& data) {
  if (data.empty()) return;
  // An ack only marks a known channel open; on an unknown stream it is ignored.
  if (static_cast<uint8_t>(data[0]) == kDcepAck) {
    base::MutexLock lock(mutex_);
    if (auto it = channels_.find(sid); it != channels_.end()) it->second->set_open();
    return;
  }
  auto open = parse_channel_open(data);
  if (!open) {
    log(LogLevel::Debug, kTarget, "bad control message on stream ", sid);
    return;
  }
  auto ch = std::make_shared<DataChannelImpl>(weak_from_this(), cb_.post, sid, std::move(open->label),
                                              std::move(open->protocol), open->ordered, open->max_retransmits);
  {
    base::MutexLock lock(mutex_);
    // The channel is not kept, acked or reported if close() ran in the meantime.
    if (closed_) return;
    channels_[sid] = ch;
  }
  static const uint8_t kAckMessage = kDcepAck;
  // The ack goes out ordered and fully reliable; if it fails the channel is still opened here.
  if (auto r = send_message(sid, kPpidControl, {&kAckMessage, 1}, true, std::nullopt); !r) {
    log(LogLevel::Warn, kTarget, "cannot acknowledge channel \"", ch->label(), "\": ", r.error().message);
  }
  ch->set_open();
  log(LogLevel::Info, kTarget, "channel \"", ch->label(), "\" opened on stream ", sid);
  if (cb_.on_channel) cb_.on_channel(ch);
}

Result<std::shared_ptr<DataChannel>> SctpTransport::open_channel(const std::string& label, bool ordered,
                                                                 std::optional<uint16_t> max_retransmits) {
  uint16_t sid;
  {
    base::MutexLock lock(mutex_);
    if (closed_) return fail("SCTP: closed");
    // Stream ids advance by two to keep this side's parity.
    sid = next_sid_;
    next_sid_ += 2;
  }
  auto ch = std::make_shared<DataChannelImpl>(weak_from_this(), cb_.post, sid, label, "", ordered, max_retransmits);
  {
    base::MutexLock lock(mutex_);
    // Registered before the open is sent, so an ack or data arriving at once finds the channel.
    channels_[sid] = ch;
  }
  const std::string open = encode_channel_open({ordered, max_retransmits, label, ""});
  auto r =
      send_message(sid, kPpidControl, {reinterpret_cast<const uint8_t*>(open.data()), open.size()}, true, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return ch;
}

Result<> SctpTransport::send_message(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data, bool ordered,
                                     std::optional<uint16_t> max_retransmits) {
  // The limit is the smaller of the peer's maximum and kMaxMessage.
  if (data.size() > std::min<uint64_t>(remote_max_message_size_, kMaxMessage)) {
    return fail(cat("data channel: message of ", data.size(), " bytes is larger than the peer accepts"));
  }
  // Shared lock: sends may run together but not while close() frees the socket.
  base::ReaderLock sock_lock(sock_mutex_);
  struct socket* s = sock_;
  if (!s) return fail("data channel: the connection is closed");
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  // Every send is one whole message (EOR); unordered channels set SCTP_UNORDERED.
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (ordered ? 0 : SCTP_UNORDERED);
  // With a limit, PR-SCTP drops the message after that many retransmissions; without one it is
  // fully reliable.
  if (max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *max_retransmits;
  }
  ssize_t n = usrsctp_sendv(s, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n < 0) return fail(cat("data channel: send failed: ", std::strerror(errno)));
  return {};
}

void SctpTransport::reset_stream(uint16_t sid) {
  base::ReaderLock sock_lock(sock_mutex_);
  struct socket* s = sock_;
  if (!s) return;
  // sctp_reset_streams ends in a flexible stream list, so room for one id is added.
  size_t len = sizeof(sctp_reset_streams) + sizeof(uint16_t);
  std::vector<uint8_t> buf(len);
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = sid;
  // A failed reset is only logged; the channel has already been taken out by the caller.
  if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, socklen_t(len)) != 0) {
    log(LogLevel::Debug, kTarget, "stream reset of ", sid, " failed: ", std::strerror(errno));
  }
}

}  // namespace rtc::detail
