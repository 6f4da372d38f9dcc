#pragma once
// DTLS 1.2 (RFC 6347) over the ICE transport, with the DTLS-SRTP extension
// (RFC 5764) and the fingerprint check of RFC 8122 section 5.
//
// Threads: handle_datagram() and handle_timeout() are called from one
// thread at a time (the peer connection's strand); send_application() from
// any thread. An internal mutex guards the TLS state and is never held while
// a callback runs, so callbacks may call back into send_application().
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/thread_safety.hpp"
#include "rtc/error.hpp"

namespace rtc::detail {

struct SrtpKeys {
  int profile = 0;              // SRTP_AEAD_AES_128_GCM or SRTP_AES128_CM_SHA1_80
  std::vector<uint8_t> local;   // master key then master salt, for what we send
  std::vector<uint8_t> remote;  // for what the peer sends
};

class DtlsTransport {
 public:
  enum class Role { Client, Server };
  struct Callbacks {
    std::function<void(std::span<const uint8_t>)> send;  // one datagram to the peer
    std::function<void()> on_connected;                  // handshake done, fingerprint good
    std::function<void(const std::string&)> on_failed;   // handshake or fingerprint failed
    std::function<void(std::span<const uint8_t>)> on_application_data;
    std::function<void()> on_closed;  // close_notify from the peer
  };

  // remote_fingerprint: the peer's SHA-256 fingerprint from its SDP.
  static Result<std::unique_ptr<DtlsTransport>> create(Role role, std::string remote_fingerprint, Callbacks callbacks);
  ~DtlsTransport();

  Role role() const { return role_; }
  void start();  // the client sends its ClientHello
  void handle_datagram(std::span<const uint8_t> datagram);
  // Time until the retransmission timer fires, if one runs.
  std::optional<std::chrono::milliseconds> timeout();
  void handle_timeout();
  Result<> send_application(std::span<const uint8_t> data);
  std::optional<SrtpKeys> srtp_keys() const EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return keys_;
  }
  bool connected() const;
  void close();  // sends close_notify once

 private:
  DtlsTransport(Role role, std::string remote_fingerprint, Callbacks callbacks);
  // Runs the handshake or reads records; collects what must go out.
  void drive(std::vector<std::vector<uint8_t>>& out, std::vector<std::vector<uint8_t>>& app, std::string& failure,
             bool& connected_now, bool& closed_now) REQUIRES(mutex_);
  void flush(std::vector<std::vector<uint8_t>>& out);
  bool verify_peer(std::string& failure) REQUIRES(mutex_);

  Role role_;
  std::string remote_fingerprint_;
  Callbacks cb_;
  // The OpenSSL objects are made by create() and used under mutex_ only; the
  // callbacks run after it is let go.
  mutable base::Mutex mutex_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  std::vector<std::vector<uint8_t>> written_ GUARDED_BY(mutex_);  // datagrams the write BIO produced
  bool handshake_done_ GUARDED_BY(mutex_) = false, failed_ GUARDED_BY(mutex_) = false,
                       closed_ GUARDED_BY(mutex_) = false;
  std::optional<SrtpKeys> keys_ GUARDED_BY(mutex_);

  friend int dtls_bio_write(BIO*, const char*, int);
};

}  // namespace rtc::detail
