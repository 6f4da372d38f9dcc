/*
 * Runs one DTLS 1.2 connection on OpenSSL with no socket. Received datagrams go into a memory read
 * BIO, and a custom write BIO collects each datagram OpenSSL writes into written_. Each public
 * call takes mutex_, drives OpenSSL, swaps written_ out, and only after unlocking sends those
 * datagrams and runs the callbacks. drive() steps the handshake until it completes, then
 * verify_peer() checks the peer certificate against the SDP fingerprint and derives the SRTP keys.
 * After that, drive() reads application records. Instances come only from create(); start()
 * matters only for the client.
 */
#include "dtls_transport.hpp"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include "base/thread_safety.hpp"
#include "certificate.hpp"
#include "log.hpp"

namespace rtc::detail {

// The same value answers the BIO's MTU query and is set by SSL_set_mtu and DTLS_set_link_mtu, so
// handshake flights are cut to fit it.
constexpr int kMtu = 1200;

// The write BIO keeps datagram boundaries: OpenSSL writes each datagram of a
// flight with one call, and each call becomes one UDP datagram.
int dtls_bio_write(BIO* bio, const char* data, int len) {
  // The BIO's data pointer is the transport that create() stored with BIO_set_data.
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  self->mutex_.assert_held();  // OpenSSL writes only inside the calls made under it
  self->written_.emplace_back(data, data + len);
  return len;
}

namespace {

// Answers OpenSSL's controls on the write BIO. A flush succeeds at once because each write is
// already collected. The pending counts are 0 because the BIO itself buffers nothing. Any other
// control gets 0.
long dtls_bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

// A BIO that is not marked initialised makes BIO_write fail, so it is marked at creation.
int dtls_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The method is built once, on first use, by a function-local static, and kept for the life of the
// process.
BIO_METHOD* write_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc dtls datagrams");
    BIO_meth_set_write(m, dtls_bio_write);
    BIO_meth_set_ctrl(m, dtls_bio_ctrl);
    BIO_meth_set_create(m, dtls_bio_create);
    return m;
  }();
  return method;
}

// The peer's certificate is self-signed; it is checked against the SDP
// fingerprint once the handshake is done.
int accept_any(int, X509_STORE_CTX*) { return 1; }

// Formats the oldest queued OpenSSL error, then empties the queue so that a later failure does not
// report stale errors.
std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Uppercases only a to f, so that "ab:0f" becomes "AB:0F" and the comparison in verify_peer does
// not depend on the case the SDP used.
std::string normalize_fingerprint(std::string f) {
  for (char& c : f) {
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  }
  return f;
}

}  // namespace

DtlsTransport::DtlsTransport(Role role, std::string remote_fingerprint, Callbacks callbacks)
    : role_(role),
      remote_fingerprint_(normalize_fingerprint(std::move(remote_fingerprint))),
      cb_(std::move(callbacks)) {}

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(Role role, std::string remote_fingerprint,
                                                             Callbacks callbacks) {
  auto cert = process_certificate();
  if (!cert) return std::unexpected(cert.error());
  std::unique_ptr<DtlsTransport> t(new DtlsTransport(role, std::move(remote_fingerprint), std::move(callbacks)));
  t->ctx_ = SSL_CTX_new(DTLS_method());
  if (!t->ctx_) return fail("DTLS: " + ssl_error_text());
  SSL_CTX_set_min_proto_version(t->ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(t->ctx_, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(t->ctx_, (*cert)->x509);
  SSL_CTX_use_PrivateKey(t->ctx_, (*cert)->key);
  SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
  SSL_CTX_set_cipher_list(t->ctx_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                          "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA");
  SSL_CTX_set1_groups_list(t->ctx_, "X25519:P-256:P-384");
  SSL_CTX_set_read_ahead(t->ctx_, 1);
  // RFC 5764 section 4.1.2; GCM (RFC 7714) first.
  if (SSL_CTX_set_tlsext_use_srtp(t->ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0) {
    return fail("DTLS: cannot enable SRTP: " + ssl_error_text());
  }
  t->ssl_ = SSL_new(t->ctx_);
  t->rbio_ = BIO_new(BIO_s_mem());
  // An empty read BIO then reports "retry" instead of end of file, so the handshake yields
  // SSL_ERROR_WANT_READ once the datagram is consumed.
  BIO_set_mem_eof_return(t->rbio_, -1);
  BIO* wbio = BIO_new(write_bio_method());
  BIO_set_data(wbio, t.get());
  // SSL_set_bio hands both BIOs to the SSL object, and SSL_free in the destructor frees them.
  SSL_set_bio(t->ssl_, t->rbio_, wbio);
  // Makes OpenSSL use the MTU set here rather than asking the BIO.
  SSL_set_options(t->ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(t->ssl_, kMtu);
  DTLS_set_link_mtu(t->ssl_, kMtu);
  if (role == Role::Client) {
    SSL_set_connect_state(t->ssl_);
  } else {
    SSL_set_accept_state(t->ssl_);
  }
  return t;
}

DtlsTransport::~DtlsTransport() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Only the client's first handshake step produces output (the ClientHello).
void DtlsTransport::start() {
  std::vector<std::vector<uint8_t>> out, app;
  std::string failure;
  bool connected = false, closed = false;
  {
    base::MutexLock lock(mutex_);
    if (role_ != Role::Client || failed_ || closed_) return;
    drive(out, app, failure, connected, closed);
  }
  flush(out);
  if (!failure.empty() && cb_.on_failed) cb_.on_failed(failure);
}

void DtlsTransport::handle_datagram(std::span<const uint8_t> datagram) {
  std::vector<std::vector<uint8_t>> out, app;
  std::string failure;
  bool connected = false, closed = false;
  {
    base::MutexLock lock(mutex_);
    if (failed_ || closed_) return;
    // The whole datagram goes into the read BIO before drive() consumes it.
    BIO_write(rbio_, datagram.data(), int(datagram.size()));
    drive(out, app, failure, connected, closed);
    (void)BIO_reset(rbio_);  // never let a bad record linger into the next datagram
  }
  flush(out);
  // A failure suppresses every other outcome of this datagram.
  if (!failure.empty()) {
    if (cb_.on_failed) cb_.on_failed(failure);
    return;
  }
  // Callbacks run in a fixed order: connected, then application data, then closed.
  if (connected && cb_.on_connected) cb_.on_connected();
  for (auto& a : app) {
    if (cb_.on_application_data) cb_.on_application_data(a);
  }
  if (closed && cb_.on_closed) cb_.on_closed();
}

// A single call can finish the handshake and also read application records that arrived in the
// same datagram, because the read loop runs right after verification. When it returns, written_ is
// empty and out holds what OpenSSL wrote.
void DtlsTransport::drive(std::vector<std::vector<uint8_t>>& out, std::vector<std::vector<uint8_t>>& app,
                          std::string& failure, bool& connected_now, bool& closed_now) {
  if (!handshake_done_) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      handshake_done_ = true;
      if (!verify_peer(failure)) {
        failed_ = true;
      } else {
        connected_now = true;
      }
    } else {
      int err = SSL_get_error(ssl_, r);
      // WANT_READ and WANT_WRITE mean the handshake is waiting for the peer's next flight. Any
      // other result ends the transport.
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        failed_ = true;
        failure = "DTLS handshake failed: " + ssl_error_text();
      }
    }
  }
  if (handshake_done_ && !failed_) {
    uint8_t buf[4096];
    while (true) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        app.emplace_back(buf, buf + n);
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) {
        closed_ = closed_now = true;
      } else if (err != SSL_ERROR_WANT_READ) {
        ERR_clear_error();  // a damaged record is dropped (RFC 6347 section 4.1.2.7)
      }
      break;
    }
  }
  // out is empty on entry, so the swap leaves written_ empty for the next call.
  out.swap(written_);
}

// For GCM, the key is 16 bytes and the salt 12, giving 56 bytes of exported material laid out as
// client key 0–16, server key 16–32, client salt 32–44 and server salt 44–56. With CM_SHA1_80 the
// salt is 14 bytes, giving 60 bytes, with the salts at 32 and 46.
bool DtlsTransport::verify_peer(std::string& failure) {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) {
    failure = "DTLS: the peer sent no certificate";
    return false;
  }
  std::string got = fingerprint_of(peer);
  X509_free(peer);
  if (got != remote_fingerprint_) {
    failure = "DTLS: the peer's certificate does not match the fingerprint in its SDP";
    return false;
  }
  SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
  if (!profile) {
    failure = "DTLS: the peer negotiated no SRTP profile";
    return false;
  }
  // RFC 5764 section 4.2: client key, server key, client salt, server salt.
  size_t key_len = 16, salt_len = profile->id == SRTP_AEAD_AES_128_GCM ? 12 : 14;
  std::vector<uint8_t> material(2 * (key_len + salt_len));
  static const char kLabel[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl_, material.data(), material.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) !=
      1) {
    failure = "DTLS: cannot export the SRTP keys";
    return false;
  }
  auto part = [&](size_t key_at, size_t salt_at) {
    std::vector<uint8_t> v(material.begin() + key_at, material.begin() + key_at + key_len);
    v.insert(v.end(), material.begin() + salt_at, material.begin() + salt_at + salt_len);
    return v;
  };
  // For GCM this is part(0, 32) and part(16, 44): each side's key followed by its salt.
  auto client = part(0, 2 * key_len), server = part(key_len, 2 * key_len + salt_len);
  // local holds our own side's key and salt, so the client encrypts with the client half and the
  // server with the server half.
  keys_ = SrtpKeys{int(profile->id), role_ == Role::Client ? client : server, role_ == Role::Client ? server : client};
  return true;
}

// Runs with mutex_ released, so send may call back into this transport.
void DtlsTransport::flush(std::vector<std::vector<uint8_t>>& out) {
  for (auto& d : out) {
    if (cb_.send) cb_.send(d);
  }
}

// The timer exists only during the handshake. For example, 1 s plus 500000 µs becomes 1500 ms.
std::optional<std::chrono::milliseconds> DtlsTransport::timeout() {
  base::MutexLock lock(mutex_);
  if (handshake_done_ || failed_ || closed_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// DTLSv1_handle_timeout retransmits the last flight into written_. A negative result ends the
// transport as timed out.
void DtlsTransport::handle_timeout() {
  std::vector<std::vector<uint8_t>> out;
  std::string failure;
  {
    base::MutexLock lock(mutex_);
    if (handshake_done_ || failed_ || closed_) return;
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      failed_ = true;
      failure = "DTLS handshake timed out";
    }
    out.swap(written_);
  }
  // Each one costs the handshake the timer's wait (1 s the first time): a
  // flight or its answer was lost, or never left.
  if (!out.empty()) log(LogLevel::Debug, "rtc::dtls", "handshake flight sent again (", out.size(), " datagrams)");
  flush(out);
  if (!failure.empty() && cb_.on_failed) cb_.on_failed(failure);
}

Result<> DtlsTransport::send_application(std::span<const uint8_t> data) {
  std::vector<std::vector<uint8_t>> out;
  {
    base::MutexLock lock(mutex_);
    if (!handshake_done_ || failed_ || closed_) return fail("DTLS: not connected");
    int n = SSL_write(ssl_, data.data(), int(data.size()));
    // Clearing written_ keeps any partial output of the failed write from going out with a later
    // call.
    if (n <= 0) {
      written_.clear();
      return fail("DTLS: write failed: " + ssl_error_text());
    }
    out.swap(written_);
  }
  flush(out);
  return {};
}

bool DtlsTransport::connected() const {
  base::MutexLock lock(mutex_);
  return handshake_done_ && !failed_ && !closed_;
}

// closed_ is set even before the handshake, which stops all later processing. close_notify is
// written only on a working connection, and at most once.
void DtlsTransport::close() {
  std::vector<std::vector<uint8_t>> out;
  {
    base::MutexLock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (handshake_done_ && !failed_) SSL_shutdown(ssl_);
    out.swap(written_);
  }
  flush(out);
}

}  // namespace rtc::detail
