#pragma once
// ICE (RFC 8445) on libnice in the controlled role, one UDP component,
// STUN and TURN (RFC 8656) candidates, consent freshness (RFC 7675).
//
// Threads: the agent lives on the GLib thread (glib_loop.hpp) and every
// callback runs there; callbacks must only hand work on. send() is
// thread-safe. create() and close() wait for the GLib thread. Each transport
// keeps the GLib thread running from create() until its agent is gone.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/thread_safety.hpp"
#include "glib_loop.hpp"
#include "rtc/error.hpp"
#include "rtc/peer_connection.hpp"

typedef struct _NiceAgent NiceAgent;

namespace rtc::detail {

class UdpBatchSender;

enum class IceState { Checking, Connected, Failed };

class IceTransport {
 public:
  struct Callbacks {
    std::function<void(std::span<const uint8_t>)> on_packet;
    std::function<void(IceState)> on_state;
    std::function<void()> on_gathering_done;
  };

  // Resolves the servers, binds and starts gathering. Without callbacks yet
  // (gathering ahead of the offer), set_callbacks() gives them later.
  static Result<std::unique_ptr<IceTransport>> create(const Configuration& config, Callbacks callbacks);
  ~IceTransport();
  // Replaces the callbacks, on the GLib thread (waits for it); when gathering
  // has finished already, on_gathering_done runs at once. Before any remote
  // credentials are set, nothing else could have been reported.
  void set_callbacks(Callbacks callbacks);

  std::string ufrag() const { return ufrag_; }
  std::string pwd() const { return pwd_; }
  // "candidate:..." values of the local candidates gathered so far.
  std::vector<std::string> local_candidates() const;
  bool gathering_done() const;
  // Remote credentials and candidates ("candidate:..." values). Candidates
  // that cannot be used (mDNS names, TCP, IPv6) are skipped; the peer is then
  // found through its checks (peer-reflexive candidates).
  void set_remote(const std::string& ufrag, const std::string& pwd, const std::vector<std::string>& candidates);
  // Sends one datagram on the selected pair; false when there is none yet.
  bool send(std::span<const uint8_t> datagram);
  // Sends several datagrams on the selected pair, in order. On a pair of
  // plain UDP candidates they go straight to the pair's socket in batches
  // (udp_batch.hpp); on a relayed pair, one call into the agent. Those that
  // cannot be sent now are lost, like on the wire. Thread-safe.
  void send_many(std::span<const std::span<const uint8_t>> datagrams);
  void close();

  // libnice signal entry points (GLib thread).
  void on_component_state(unsigned state);
  void on_gathering_done_signal();
  void on_receive(const char* buf, unsigned len);
  void on_selected_pair();

 private:
  explicit IceTransport(Callbacks callbacks) : cb_(std::move(callbacks)) {}
  Result<> setup(const Configuration& config);  // on the GLib thread
  void refresh_route(bool usable);              // on the GLib thread

  GlibLoopUse loop_use_;  // first in, last out
  Callbacks cb_;
  NiceAgent* agent_ = nullptr;
  bool has_relays_ = false;  // TURN servers were given to the agent
  unsigned stream_ = 0;
  std::string ufrag_, pwd_;
  bool gathering_done_ = false;  // GLib thread
  bool connected_ = false;       // GLib thread
  // The selected pair's own socket while it is a plain UDP pair; none while
  // there is no usable pair, or it is relayed.
  base::Mutex route_mutex_;
  std::shared_ptr<UdpBatchSender> route_ GUARDED_BY(route_mutex_);
};

// Parsed ICE server URL (RFC 7064, RFC 7065).
struct IceUrl {
  enum class Scheme { Stun, Turn, Turns } scheme = Scheme::Stun;
  std::string host;   // an IPv6 address without its brackets
  bool ipv6 = false;  // host is an IPv6 literal
  uint16_t port = 0;
  std::string transport = "udp";  // "udp" or "tcp"
};
Result<IceUrl> parse_ice_url(const std::string& url);

}  // namespace rtc::detail
