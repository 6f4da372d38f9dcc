#pragma once
// SCTP over DTLS (RFC 8261) with usrsctp, and the data channels on top of it
// (RFC 8831, open protocol RFC 8832).
//
// Threads: handle_packet() may be called from any thread that holds no lock
// of the layer; it never overlaps close(), which waits for a packet being
// read and after which packets are dropped. usrsctp calls back from the
// SCTP clock thread too
// (sctp_clock.hpp), which runs while any transport exists. Everything
// a user sees (channel events, messages) is handed to `post`, which runs it
// on the peer connection's strand.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

#include "base/thread_safety.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/error.hpp"

struct socket;

namespace rtc::detail {

class DataChannelImpl;

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  struct Callbacks {
    std::function<void(std::span<const uint8_t>)> send;            // one SCTP packet to DTLS
    std::function<void(std::function<void()>)> post;               // runs work on the strand
    std::function<void(std::shared_ptr<DataChannel>)> on_channel;  // on the strand
  };

  // dtls_client: the DTLS role picks the stream-id parity (RFC 8832 section 6).
  static Result<std::shared_ptr<SctpTransport>> create(uint16_t local_port, uint16_t remote_port, bool dtls_client,
                                                       uint64_t remote_max_message_size, Callbacks callbacks);
  ~SctpTransport();

  void handle_packet(std::span<const uint8_t> packet);
  // Opens a channel from this side (DATA_CHANNEL_OPEN, RFC 8832 section 5.1).
  Result<std::shared_ptr<DataChannel>> open_channel(const std::string& label, bool ordered,
                                                    std::optional<uint16_t> max_retransmits);
  // Aborts the association; every channel closes. Idempotent.
  void close();
  // How many transports of this process are made and not yet closed (for tests).
  static size_t open_transports();

  // Used by channels.
  Result<> send_message(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data, bool ordered,
                        std::optional<uint16_t> max_retransmits);
  void reset_stream(uint16_t sid);

  // usrsctp entry points (see sctp_transport.cpp).
  void on_output(std::span<const uint8_t> packet);
  void on_receive(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data, int flags);
  void on_notification(std::span<const uint8_t> data);

 private:
  SctpTransport(bool dtls_client, uint64_t remote_max_message_size, Callbacks callbacks);
  void handle_message(uint16_t sid, uint32_t ppid, std::string data);  // on the strand
  void handle_control(uint16_t sid, const std::string& data);
  void close_channel(uint16_t sid);  // on the strand

  uintptr_t id_ = 0;
  uint64_t remote_max_message_size_;
  Callbacks cb_;
  base::SharedMutex sock_mutex_;  // shared by users of sock_ (packets read included), unique to close it
  struct socket* sock_ GUARDED_BY(sock_mutex_) = nullptr;
  base::Mutex mutex_;
  std::map<uint16_t, std::shared_ptr<DataChannelImpl>> channels_ GUARDED_BY(mutex_);
  std::map<uint16_t, std::string> partial_ GUARDED_BY(mutex_);  // messages arriving in pieces
  uint16_t next_sid_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace rtc::detail
