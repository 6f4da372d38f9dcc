// Many sessions in a row against one built host: each viewer signs in with
// the proof, offers, gets connected over WebRTC, receives 10 video frames and
// leaves; the next one comes when the host has finished the session. Reports
// the host's resident memory, threads and open descriptors when idle, while
// the first viewer streams, after each checkpoint, and the CPU the host uses
// with nobody connected, before and after the sessions. The last line is a
// JSON summary.
//
//   VELORIN_NETNS_ONE_ADDRESS=1 tests/lib/netns.sh build/bench/soak_sessions [--sessions 1000] [--warmup 50]
//       [--check] [--max-growth PERCENT] [--env NAME=VALUE]... [--bin PATH] [--encoder-share] [--hold SECONDS]
//
// --check ends with status 1 when, after the warm-up sessions, resident memory
// grows by more than 5 % (or --max-growth), or the threads or descriptors grow at all, or the
// idle host has a different number of threads at the end than before the first session, but for
// usrsctp's iterator and GLib's worker, which never end once started (the WebRTC layer's own
// threads live only while a peer connection does), or holds more descriptors at the end
// than after the first session. --env
// passes a variable to the host (MALLOC_ARENA_MAX=2, LD_PRELOAD=...), for
// comparing allocator settings within one run of this program each.
// --encoder-share first measures, in this process, what the simulated screen
// and its H.264 encoder hold at 1920x1246 (the Mac's frameworks hold that
// memory on a real Mac), so the per-session figure can be read without it.
//
// The host gathers candidates on every interface, so this runs only inside
// the private namespace of tests/lib/netns.sh, with one address (with two,
// the host's discovery from the second address goes unanswered and every
// answer waits out the gathering bound). A STUN responder of its own listens
// on that address, and the viewer gathers there too.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load/host.hpp"
#include "load/proc.hpp"
#include "platform/capture_sim.hpp"
#include "platform/h264_session.hpp"
#include "rtc/testing/loopback_peer.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPassword = "soak-password";
constexpr const char* kSessionEnd = "Удалённый доступ отключён";
// Library threads that the first session starts and that never end, blocked
// and costing nothing: usrsctp's iterator (see rtc/src/sctp_clock.hpp) and
// GLib's worker (started by libnice's lookup of the STUN server). On the
// simulated Mac, also the thread that serves the screen to the ffmpeg
// stand-in (it stands for the Mac's window server, not for the host).
constexpr const char* kKeptLibraryThreads[] = {"SCTP iterator", "gmain", "sim-screen"};

// ------------------------------------------------------------ STUN responder

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// Answers STUN binding requests (RFC 5389) with the sender's address, as a
// public STUN server would, so that the host's gathering ends at once.
class StunResponder {
 public:
  explicit StunResponder(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("STUN responder: cannot bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = fmt::format("stun:{}:{}", address, ntohs(a.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~StunResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  void serve() {
    std::uint8_t in[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;  // binding requests only
      std::vector<std::uint8_t> out;
      put16(out, 0x0101);
      put16(out, 12 + 8);                      // XOR-MAPPED-ADDRESS, FINGERPRINT
      out.insert(out.end(), in + 4, in + 20);  // cookie and transaction id
      put16(out, 0x0020);
      put16(out, 8);
      put16(out, 0x0001);
      put16(out, static_cast<std::uint16_t>(ntohs(from.sin_port) ^ 0x2112));
      put32(out, ntohl(from.sin_addr.s_addr) ^ 0x2112A442u);
      const auto crc = crc32(out.data(), out.size()) ^ 0x5354554Eu;
      put16(out, 0x8028);
      put16(out, 4);
      put32(out, crc);
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ------------------------------------------------------------------- viewer

std::string proof(std::string_view nonce) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kPassword, static_cast<int>(std::strlen(kPassword)),
       reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), mac, &len);
  std::string s;
  for (unsigned i = 0; i < len; ++i) s += fmt::format("{:02x}", mac[i]);
  return s;
}

struct Signalling {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;

  explicit Signalling(int port) {
    auto& s = ws.next_layer();
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    timeval limit{15, 0};  // no read waits for ever
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
    ws.text(true);
  }
  json::object read() {
    buffer.clear();
    ws.read(buffer);
    auto v = json::parse(beast::buffers_to_string(buffer.data()));
    if (!v.is_object()) throw std::runtime_error("not an object");
    return v.as_object();
  }
  // The next message of this type; others (status, screens, ...) are passed.
  json::object read_type(std::string_view type) {
    for (;;) {
      auto m = read();
      const auto* t = m.if_contains("type");
      if (t && t->is_string() && t->get_string() == type) return m;
      if (t && t->is_string() && t->get_string() == "error")
        throw std::runtime_error("host error: " + json::serialize(m));
    }
  }
  void send(const json::object& o) { ws.write(asio::buffer(json::serialize(o))); }
};

// One viewer from sign-in to leaving. `streaming` runs while the frames flow.
// Returns the time from the offer written to the answer read, ms.
double run_viewer(int port, const char* viewer_address, const std::function<void()>& streaming) {
  Signalling sig(port);
  auto challenge = sig.read_type("challenge");
  sig.send({{"type", "auth"}, {"proof", proof(challenge.at("nonce").as_string())}});
  sig.read_type("auth_ok");
  auto peer = std::make_unique<rtc::testing::LoopbackPeer>(viewer_address);
  const std::string offer = peer->offer();
  const auto offered = Clock::now();
  sig.send({{"type", "offer"}, {"sdp", offer}});
  auto answer = sig.read_type("answer");
  const double answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - offered).count();
  if (!peer->set_answer(std::string(answer.at("sdp").as_string()))) throw std::runtime_error("answer refused");
  if (!peer->wait_connected()) throw std::runtime_error("not connected: " + peer->failure());
  const auto deadline = Clock::now() + 10s;
  while (peer->rtp_frames.load() < 10) {
    if (Clock::now() > deadline) throw std::runtime_error("fewer than 10 frames in 10 s");
    std::this_thread::sleep_for(2ms);
  }
  if (streaming) streaming();
  boost::system::error_code ec;
  sig.ws.close(websocket::close_code::normal, ec);
  peer.reset();
  return answer_ms;
}

// ------------------------------------------------------------------ figures

struct Sample {
  std::size_t sessions = 0;
  long rss_kib = 0, threads = 0, fds = 0;
  long anon_kib = 0;  // of rss_kib: the process's own memory, not library pages
};

Sample sample(const load::Host& host, std::size_t sessions) {
  return {sessions, host.rss_kib(), host.threads(), host.open_descriptors(), host.status_field("RssAnon:")};
}

void print(const char* label, const Sample& s) {
  fmt::print("{:<22} {:>6} sessions  RSS {:>8.1f} MB (anonymous {:>7.1f} MB)  threads {:>3}  descriptors {:>3}\n",
             label, s.sessions, static_cast<double>(s.rss_kib) / 1024.0, static_cast<double>(s.anon_kib) / 1024.0,
             s.threads, s.fds);
  std::fflush(stdout);
}

// CPU the host uses over `span` (percent of one core).
double idle_cpu(const load::Host& host, std::chrono::milliseconds span) {
  const double before = host.cpu_ms();
  std::this_thread::sleep_for(span);
  return (host.cpu_ms() - before) * 100.0 / static_cast<double>(span.count());
}

long self_rss_kib() { return load::proc::status_field("self", "VmRSS:"); }

// What the simulated screen (10 frames of the test card) and then the
// simulated hardware encoder (10 frames encoded) add to this process, KiB.
std::pair<long, long> encoder_share() {
  constexpr int w = 1920, h = 1246;
  const long base = self_rss_kib();
  platform::sim::TestCard card(1, w, h, 3);
  std::vector<std::shared_ptr<const platform::ImageBuffer>> frames;
  for (int i = 0; i < 10; ++i) {
    platform::MediaTime pts{i * 16'666'667LL, 1'000'000'000};
    frames.push_back(card.next_frame(i, pts, true));
  }
  const long with_card = self_rss_kib();
  auto s = platform::H264Session::create(w, h, {true},
                                         [](platform::VtStatus, std::uint32_t, const platform::EncodedSample*) {});
  if (!s) return {with_card - base, 0};
  auto& x = **s;
  x.set_real_time(true);
  x.set_profile_level(platform::H264Profile::constrained_baseline_auto_level);
  x.set_average_bit_rate(8'000'000);
  x.set_expected_frame_rate(60);
  x.prepare_to_encode_frames();
  for (int i = 0; i < 10; ++i) {
    platform::MediaTime pts{i * 16'666'667LL, 1'000'000'000};
    x.encode_frame(frames[static_cast<std::size_t>(i)], pts, {1, 60}, nullptr);
  }
  x.complete_frames();
  const long with_encoder = self_rss_kib();
  return {with_card - base, with_encoder - with_card};
}

bool checkpoint(std::size_t i, std::size_t warmup, std::size_t total) {
  return i <= 3 || i == 10 || i == warmup || i % 100 == 0 || i == total;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t sessions = 1000, warmup = 50;
  bool check = false, share = false;
  double max_growth = 5.0;  // percent of the resident memory after the warm-up
  int hold = 0;             // seconds to keep the host after the run, for a look at /proc
  std::vector<std::string> env;
  std::string bin = std::getenv("VELORIN_BIN") ? std::getenv("VELORIN_BIN") : VELORIN_HOST_BIN;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(fmt::format("{} needs a value", a));
      return argv[++i];
    };
    if (a == "--sessions")
      sessions = std::stoul(value());
    else if (a == "--warmup")
      warmup = std::stoul(value());
    else if (a == "--check")
      check = true;
    else if (a == "--max-growth")
      max_growth = std::stod(value());
    else if (a == "--encoder-share")
      share = true;
    else if (a == "--env")
      env.push_back(value());
    else if (a == "--bin")
      bin = value();
    else if (a == "--hold")
      hold = std::stoi(value());
    else {
      fmt::print(stderr, "unknown argument {}\n", a);
      return 2;
    }
  }
  // One machine on one network: the STUN responder, the host and the viewer
  // share the namespace's one address.
  const char* host_address = std::getenv("VELORIN_E2E_LAN");
  const char* viewer_address = host_address;
  if (!host_address || std::getenv("VELORIN_NETNS_ONE_ADDRESS") == nullptr) {
    fmt::print(stderr,
               "run me through VELORIN_NETNS_ONE_ADDRESS=1 tests/lib/netns.sh: the host gathers on every "
               "interface\n");
    return 2;
  }
  warmup = std::min(warmup, sessions);

  long card_kib = 0, encoder_kib = 0;
  if (share) {
    std::tie(card_kib, encoder_kib) = encoder_share();
    fmt::print("simulated screen (10 frames at 1920x1246): {:.1f} MB; its H.264 encoder: {:.1f} MB\n",
               static_cast<double>(card_kib) / 1024.0, static_cast<double>(encoder_kib) / 1024.0);
  }

  StunResponder stun(host_address);
  env.push_back("VELORIN_STUN=" + stun.url());
  env.push_back("VELORIN_SIM_DIALOG=decline");
  load::Host host(bin, kPassword, "info,rtc=warn", env);
  if (!host.wait_for_line("Открой в браузере", 20s)) {
    fmt::print(stderr, "the host did not start: {}\n", host.exit_text());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const Sample idle = sample(host, 0);
  const std::string idle_names = host.thread_names();
  const auto idle_counts = host.thread_counts();
  const double idle_cpu_before = idle_cpu(host, 3s);
  print("idle", idle);

  std::optional<Sample> streaming, at_warmup;
  std::vector<Sample> curve;
  std::vector<double> answer_ms;
  const auto t0 = Clock::now();
  for (std::size_t i = 1; i <= sessions; ++i) {
    try {
      answer_ms.push_back(run_viewer(host.port(), viewer_address, [&] {
        if (i == 1) streaming = sample(host, 0);
      }));
    } catch (const std::exception& e) {
      fmt::print(stderr, "session {}: {}\n", i, e.what());
      for (const auto& l : host.log_tail(15)) fmt::print(stderr, "  {}\n", l);
      return 1;
    }
    // The next viewer comes once the host has finished with this one.
    const auto end = Clock::now() + 10s;
    while (host.count_lines(kSessionEnd) < i && Clock::now() < end) std::this_thread::sleep_for(2ms);
    if (!host.alive()) {
      fmt::print(stderr, "the host ended after {} sessions: {}\n", i, host.exit_text());
      for (const auto& l : host.log_tail(30)) fmt::print(stderr, "  {}\n", l);
      return 1;
    }
    if (i == 1 && streaming) print("first viewer streaming", *streaming);
    if (checkpoint(i, warmup, sessions)) {
      std::this_thread::sleep_for(200ms);  // the session's last tasks unwind
      curve.push_back(sample(host, i));
      print("after", curve.back());
      if (i == warmup) at_warmup = curve.back();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The WebRTC layer's threads end a few seconds after the last session;
  // the kept library threads, one of each at most, are all sessions may leave.
  auto threads_expected = [&] {
    const auto now = host.thread_counts();
    const auto count = [](const auto& m, const char* name) {
      auto it = m.find(name);
      return it == m.end() ? 0 : it->second;
    };
    long expected = idle.threads;
    for (const char* name : kKeptLibraryThreads)
      expected += std::clamp(count(now, name) - count(idle_counts, name), 0, 1);
    return expected;
  };
  std::this_thread::sleep_for(2s);
  for (const auto end = Clock::now() + 10s; host.threads() > threads_expected() && Clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  const Sample after = sample(host, sessions);
  const double idle_cpu_after = idle_cpu(host, 5s);
  print("idle after sessions", after);
  fmt::print("threads before the sessions: {}\nthreads after them:         {}\n", idle_names, host.thread_names());
  std::sort(answer_ms.begin(), answer_ms.end());
  const double answer_median = answer_ms[answer_ms.size() / 2];
  fmt::print(
      "idle CPU: {:.2f} % before the sessions, {:.2f} % after; {:.2f} s per session; offer to answer {:.0f} ms "
      "(median)\n",
      idle_cpu_before, idle_cpu_after, seconds / static_cast<double>(sessions), answer_median);

  std::vector<std::string> faults;
  if (check && at_warmup && sessions > warmup) {
    if (static_cast<double>(after.rss_kib) > (1.0 + max_growth / 100.0) * static_cast<double>(at_warmup->rss_kib))
      faults.push_back(
          fmt::format("resident memory grew from {} KiB after {} sessions to {} KiB after {} (more than {} %)",
                      at_warmup->rss_kib, warmup, after.rss_kib, sessions, max_growth));
    if (after.threads > at_warmup->threads)
      faults.push_back(fmt::format("threads grew from {} to {}", at_warmup->threads, after.threads));
    if (after.fds > at_warmup->fds)
      faults.push_back(fmt::format("descriptors grew from {} to {}", at_warmup->fds, after.fds));
  }
  // The threads sessions need (the GLib loop, the SCTP clock) end with the
  // last session: idle after the sessions, the host has the threads it had
  // before the first, and the kept library threads.
  if (check && after.threads != threads_expected())
    faults.push_back(fmt::format("the idle host has {} threads after the sessions, {} before them ({} -> {})",
                                 after.threads, idle.threads, idle_names, host.thread_names()));
  // Descriptors: what the first session opens for good is the
  // process's own (GLib's wake-up eventfds); a session's sockets, timers and
  // pipes close with it, and the workers' reactors exist from the start.
  if (check && !curve.empty() && after.fds > curve.front().fds)
    faults.push_back(fmt::format("the idle host holds {} descriptors after the sessions, {} after the first one",
                                 after.fds, curve.front().fds));

  json::object out{{"bench", "soak_sessions"},
                   {"sessions", sessions},
                   {"idle_rss_kib", idle.rss_kib},
                   {"idle_anon_kib", idle.anon_kib},
                   {"idle_threads", idle.threads},
                   {"idle_fds", idle.fds},
                   {"streaming_rss_kib", streaming ? streaming->rss_kib : 0},
                   {"streaming_anon_kib", streaming ? streaming->anon_kib : 0},
                   {"streaming_threads", streaming ? streaming->threads : 0},
                   {"after_rss_kib", after.rss_kib},
                   {"after_anon_kib", after.anon_kib},
                   {"after_threads", after.threads},
                   {"after_fds", after.fds},
                   {"idle_cpu_before_pct", idle_cpu_before},
                   {"idle_cpu_after_pct", idle_cpu_after},
                   {"seconds_per_session", seconds / static_cast<double>(sessions)},
                   {"offer_to_answer_ms_median", answer_median}};
  if (share) {
    out["sim_screen_kib"] = card_kib;
    out["sim_encoder_kib"] = encoder_kib;
  }
  json::array c;
  for (const auto& s : curve) c.push_back(json::array{s.sessions, s.rss_kib, s.anon_kib, s.threads, s.fds});
  out["curve"] = std::move(c);
  json::array e;
  for (const auto& x : env) e.push_back(json::string(x));
  out["env"] = std::move(e);
  for (const auto& f : faults) fmt::print(stderr, "FAIL: {}\n", f);
  if (hold > 0) {
    fmt::print("host pid {} kept for {} s\n", host.pid(), hold);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
  }
  fmt::print("{}\n", json::serialize(out));
  return faults.empty() ? 0 : 1;
}
