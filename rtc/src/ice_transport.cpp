#include "ice_transport.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/thread_safety.hpp"
#include "glib_loop.hpp"
#include "log.hpp"
#include "nice_library.hpp"
#include "udp_batch.hpp"

namespace rtc::detail {
namespace {

constexpr char kTarget[] = "rtc::ice";

// The agent's mutable state is read from other threads only through
// libnice's own locked calls; our flags are read under this mutex.
base::Mutex flags_mutex;

void component_state_cb(NiceAgent*, guint, guint, guint state, gpointer self) {
  static_cast<IceTransport*>(self)->on_component_state(state);
}
void gathering_done_cb(NiceAgent*, guint, gpointer self) {
  static_cast<IceTransport*>(self)->on_gathering_done_signal();
}
void recv_cb(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
  static_cast<IceTransport*>(self)->on_receive(buf, len);
}
void selected_pair_cb(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote, gpointer self) {
  char l[NICE_ADDRESS_STRING_LEN], r[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&local->addr, l);
  nice_address_to_string(&remote->addr, r);
  log(LogLevel::Info, kTarget, "selected pair ", l, ":", nice_address_get_port(&local->addr), " -> ", r, ":",
      nice_address_get_port(&remote->addr));
  static_cast<IceTransport*>(self)->on_selected_pair();
}

// The server's address as text: an IPv6 literal (written in brackets in the
// URL) as it is, a name or IPv4 address looked up for IPv4, the family the
// agent listens on.
Result<std::string> resolve_server(const IceUrl& u) {
  if (u.ipv6) return u.host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int e = getaddrinfo(u.host.c_str(), nullptr, &hints, &res); e != 0 || !res) {
    return fail(cat("ICE: cannot resolve \"", u.host, "\": ", gai_strerror(e)));
  }
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  freeaddrinfo(res);
  return std::string(buf);
}

std::vector<std::string> ipv4_interfaces() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_flags & IFF_LOOPBACK) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

Result<IceUrl> parse_ice_url(const std::string& url) {
  IceUrl u;
  std::string_view rest = url;
  if (rest.starts_with("stun:")) {
    u.scheme = IceUrl::Scheme::Stun;
  } else if (rest.starts_with("turn:")) {
    u.scheme = IceUrl::Scheme::Turn;
  } else if (rest.starts_with("turns:")) {
    u.scheme = IceUrl::Scheme::Turns;
    u.transport = "tcp";
  } else {
    return fail(cat("ICE: unsupported server URL \"", url, "\""));
  }
  rest.remove_prefix(rest.find(':') + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (query == "transport=udp" && u.scheme != IceUrl::Scheme::Stun) {
      u.transport = "udp";
    } else if (query == "transport=tcp" && u.scheme != IceUrl::Scheme::Stun) {
      u.transport = "tcp";
    } else {
      return fail(cat("ICE: bad server URL \"", url, "\""));
    }
  }
  u.port = u.scheme == IceUrl::Scheme::Turns ? 5349 : 3478;
  if (rest.starts_with("[")) {
    // An IPv6 literal: "[address]" with an optional ":port" after it.
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail(cat("ICE: bad server URL \"", url, "\""));
    std::string address(rest.substr(1, close - 1));
    in6_addr probe{};
    if (inet_pton(AF_INET6, address.c_str(), &probe) != 1) return fail(cat("ICE: bad IPv6 address in \"", url, "\""));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return fail(cat("ICE: bad server URL \"", url, "\""));
    u.host = std::move(address);
    u.ipv6 = true;
  }
  if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    std::string_view p = rest.substr(c + 1);
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), u.port);
    if (ec != std::errc() || ptr != p.data() + p.size() || u.port == 0) {
      return fail(cat("ICE: bad port in server URL \"", url, "\""));
    }
    rest = rest.substr(0, c);
  }
  if (!u.ipv6) {
    if (rest.empty()) return fail(cat("ICE: no host in server URL \"", url, "\""));
    u.host = rest;
  }
  if (u.scheme == IceUrl::Scheme::Turns && u.transport == "udp") {
    return fail(cat("ICE: \"", url, "\": TURN over TLS needs TCP"));
  }
  return u;
}

Result<std::unique_ptr<IceTransport>> IceTransport::create(const Configuration& config, Callbacks callbacks) {
  // The first agent of the process loads libnice; without it there is no
  // ICE, and the peer connection fails like any other set-up error.
  if (auto loaded = load_nice_library(); !loaded) return std::unexpected(loaded.error());
  std::unique_ptr<IceTransport> t(new IceTransport(std::move(callbacks)));
  Result<> r;
  run_on_glib([&] { r = t->setup(config); });
  if (!r) {
    t->close();
    return std::unexpected(r.error());
  }
  return t;
}

Result<> IceTransport::setup(const Configuration& config) {
  std::string_view listen = config.listen_address;
  size_t colon = listen.rfind(':');
  uint16_t port = 0;
  std::string address(listen.substr(0, colon));
  if (colon == std::string_view::npos) return fail(cat("ICE: bad listening address \"", listen, "\""));
  std::string_view port_text = listen.substr(colon + 1);
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  in_addr probe{};
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() ||
      inet_pton(AF_INET, address.c_str(), &probe) != 1) {
    return fail(cat("ICE: bad listening address \"", listen, "\""));
  }

  agent_ = nice_agent_new_full(glib_context(), NICE_COMPATIBILITY_RFC5245,
                               NiceAgentOption(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (!agent_) return fail("ICE: cannot create the agent");
  g_object_set(agent_, "controlling-mode", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "keepalive-conncheck", TRUE,
               nullptr);
  // No UPnP port mappings: they would send discovery to the local network and
  // hold gathering back for its timeout.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "upnp")) g_object_set(agent_, "upnp", FALSE, nullptr);

  std::vector<std::string> addresses = address == "0.0.0.0" ? ipv4_interfaces() : std::vector{address};
  if (addresses.empty()) addresses.push_back("127.0.0.1");
  for (const auto& a : addresses) {
    NiceAddress na;
    nice_address_init(&na);
    nice_address_set_from_string(&na, a.c_str());
    nice_agent_add_local_address(agent_, &na);
  }

  stream_ = nice_agent_add_stream(agent_, 1);
  if (!stream_) return fail("ICE: cannot add a stream");
  nice_agent_set_stream_name(agent_, stream_, "application");
  if (port) nice_agent_set_port_range(agent_, stream_, 1, port, port);

  // Each usable entry is used; one that is not (a URL this agent cannot
  // read, a name that does not resolve, a server the agent refuses) is
  // skipped with a warning and never ends the session. libnice takes one STUN
  // server: the first of the agent's own family (IPv4) if there is one.
  std::optional<std::pair<std::string, uint16_t>> stun;
  bool stun_is_ipv4 = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      auto u = parse_ice_url(url);
      if (!u) {
        log(LogLevel::Warn, kTarget, u.error().message, "; skipped");
        continue;
      }
      auto ip = resolve_server(*u);
      if (!ip) {
        log(LogLevel::Warn, kTarget, ip.error().message, "; skipped");
        continue;
      }
      if (u->scheme == IceUrl::Scheme::Stun) {
        if (!stun || (!stun_is_ipv4 && !u->ipv6)) {
          stun.emplace(*ip, u->port);
          stun_is_ipv4 = !u->ipv6;
        }
        continue;
      }
      NiceRelayType type = u->scheme == IceUrl::Scheme::Turns ? NICE_RELAY_TYPE_TURN_TLS
                           : u->transport == "tcp"            ? NICE_RELAY_TYPE_TURN_TCP
                                                              : NICE_RELAY_TYPE_TURN_UDP;
      if (!nice_agent_set_relay_info(agent_, stream_, 1, ip->c_str(), u->port, server.username.c_str(),
                                     server.credential.c_str(), type)) {
        log(LogLevel::Warn, kTarget, "ICE: cannot use TURN server \"", url, "\"; skipped");
      } else {
        has_relays_ = true;
      }
    }
  }
  if (stun) g_object_set(agent_, "stun-server", stun->first.c_str(), "stun-server-port", guint(stun->second), nullptr);

  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(component_state_cb), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(gathering_done_cb), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(selected_pair_cb), this);
  // STUN and TURN answers are read only on a component with a receiver.
  nice_agent_attach_recv(agent_, stream_, 1, glib_context(), recv_cb, this);

  gchar *ufrag = nullptr, *pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  ufrag_ = ufrag ? ufrag : "";
  pwd_ = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);

  if (!nice_agent_gather_candidates(agent_, stream_)) {
    return fail(port ? cat("ICE: cannot bind UDP port ", port, " on ", address) : cat("ICE: cannot bind on ", address));
  }
  return {};
}

IceTransport::~IceTransport() { close(); }

void IceTransport::set_callbacks(Callbacks callbacks) {
  run_on_glib([&] {
    cb_ = std::move(callbacks);
    if (gathering_done_ && cb_.on_gathering_done) cb_.on_gathering_done();
  });
}

namespace {

struct CloseWait {
  base::Mutex m;
  std::condition_variable cv;
  bool done GUARDED_BY(m) = false;
};

// What the asynchronous close hands its callback: the callback may come after
// close() has stopped waiting, and the loop must still be there for it.
struct CloseCall {
  std::shared_ptr<CloseWait> wait;
  GlibLoopUse use;
};

void close_done_cb(GObject*, GAsyncResult*, gpointer data) {
  auto* call = static_cast<CloseCall*>(data);
  {
    base::MutexLock lock(call->wait->m);
    call->wait->done = true;
    call->wait->cv.notify_all();
  }
  delete call;
}

}  // namespace

void IceTransport::close() {
  if (!agent_) return;
  run_on_glib([this] {
    nice_agent_attach_recv(agent_, stream_, 1, glib_context(), nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent_, this);
    // no signal can bring the route back now
    base::MutexLock lock(route_mutex_);
    route_.reset();
  });
  // TURN allocations are released first (refreshes with lifetime 0), for a
  // bounded time, so that the server does not keep them for their lifetime.
  // Without TURN servers there is nothing to release, and the asynchronous
  // close is skipped: each GTask it makes would, as the process's first,
  // start GLib's worker thread ("gmain"), which never ends. (libnice's lookup
  // of a STUN server's name makes one as well, so with a STUN server that
  // thread comes anyway.)
  if (has_relays_) {
    auto wait = std::make_shared<CloseWait>();
    run_on_glib([this, &wait] { nice_agent_close_async(agent_, close_done_cb, new CloseCall{wait, {}}); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    base::MutexLock lock(wait->m);
    while (!wait->done && lock.wait_until(wait->cv, until) != std::cv_status::timeout) {
    }
  }
  run_on_glib([this] {
    if (stream_) nice_agent_remove_stream(agent_, stream_);
    g_object_unref(agent_);
    agent_ = nullptr;
  });
}

std::vector<std::string> IceTransport::local_candidates() const {
  std::vector<std::string> out;
  if (!agent_) return out;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
  for (GSList* i = list; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&c->addr) != 4) continue;
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, c);
    if (sdp) {
      std::string_view line = sdp;
      if (line.starts_with("a=")) line.remove_prefix(2);
      out.emplace_back(line);
      g_free(sdp);
    }
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_library().nice_candidate_free));
  return out;
}

bool IceTransport::gathering_done() const {
  base::MutexLock lock(flags_mutex);
  return gathering_done_;
}

void IceTransport::set_remote(const std::string& ufrag, const std::string& pwd,
                              const std::vector<std::string>& candidates) {
  run_on_glib([&] {
    nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
    GSList* list = nullptr;
    for (const auto& c : candidates) {
      NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent_, stream_, ("a=" + c).c_str());
      if (!nc) {
        log(LogLevel::Debug, kTarget, "remote candidate skipped: ", c);
        continue;
      }
      if (nc->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&nc->addr) != 4) {
        nice_candidate_free(nc);
        continue;
      }
      list = g_slist_append(list, nc);
    }
    if (list) nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_library().nice_candidate_free));
  });
}

bool IceTransport::send(std::span<const uint8_t> datagram) {
  NiceAgent* agent = agent_;
  if (!agent) return false;
  return nice_agent_send(agent, stream_, 1, guint(datagram.size()), reinterpret_cast<const gchar*>(datagram.data())) >=
         0;
}

void IceTransport::send_many(std::span<const std::span<const uint8_t>> datagrams) {
  NiceAgent* agent = agent_;
  if (!agent || datagrams.empty()) return;
  std::shared_ptr<UdpBatchSender> route;
  {
    base::MutexLock lock(route_mutex_);
    route = route_;
  }
  if (route) {
    route->send(datagrams);
    return;
  }
  constexpr size_t kChunk = 64;
  GOutputVector vectors[kChunk];
  NiceOutputMessage messages[kChunk];
  for (size_t at = 0; at < datagrams.size(); at += kChunk) {
    size_t n = std::min(kChunk, datagrams.size() - at);
    for (size_t i = 0; i < n; ++i) {
      vectors[i] = {datagrams[at + i].data(), datagrams[at + i].size()};
      messages[i] = {&vectors[i], 1};
    }
    nice_agent_send_messages_nonblocking(agent, stream_, 1, messages, guint(n), nullptr, nullptr);
  }
}

void IceTransport::on_selected_pair() { refresh_route(connected_); }

// The agent keeps its sockets; the route sends on a duplicate of the selected
// pair's descriptor, so that it stays valid however long a sender holds it.
// The agent hands out no socket for relayed or TCP pairs: those go through it.
void IceTransport::refresh_route(bool usable) {
  std::shared_ptr<UdpBatchSender> route;
  NiceCandidate *local = nullptr, *remote = nullptr;
  if (usable && nice_agent_get_selected_pair(agent_, stream_, 1, &local, &remote) &&
      local->type != NICE_CANDIDATE_TYPE_RELAYED && local->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
    if (GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, 1)) {
      int fd = dup(g_socket_get_fd(socket));
      g_object_unref(socket);
      sockaddr_storage to{};
      nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
      socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      if (fd >= 0) route = std::make_shared<UdpBatchSender>(fd, to, len);
    }
  }
  base::MutexLock lock(route_mutex_);
  route_ = std::move(route);
}

void IceTransport::on_component_state(unsigned state) {
  log(LogLevel::Debug, kTarget, "component state ", nice_component_state_to_string(NiceComponentState(state)));
  if (!cb_.on_state) return;
  if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
    if (!connected_) cb_.on_state(IceState::Connected);
    connected_ = true;
    refresh_route(true);
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    refresh_route(false);
    cb_.on_state(IceState::Failed);
  } else if (state == NICE_COMPONENT_STATE_CONNECTING) {
    cb_.on_state(IceState::Checking);
  }
}

void IceTransport::on_gathering_done_signal() {
  {
    base::MutexLock lock(flags_mutex);
    gathering_done_ = true;
  }
  if (cb_.on_gathering_done) cb_.on_gathering_done();
}

void IceTransport::on_receive(const char* buf, unsigned len) {
  if (cb_.on_packet) cb_.on_packet({reinterpret_cast<const uint8_t*>(buf), len});
}

}  // namespace rtc::detail
