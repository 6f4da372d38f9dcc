// Load on the session door, loopback only. Starts the built host on a fresh
// simulated Mac, opens N viewer WebSockets on "/ws" at once, has every viewer
// sign in with the proof (challenge nonce, HMAC-SHA256 under the link
// password, "auth", "auth_ok") and ping, while M other connections send
// garbage. Reports the time from "auth" written to "auth_ok" read (p50, p99,
// max), the host's memory per idle session, and the same sign-in times with
// the viewers coming in waves (1 at a time, then a few at a time), which
// separates the host's queueing from its cost per session.
//
//   build/bench/load_sessions [--viewers 200] [--garbage 50] [--waves 1,8]
//                             [--bin PATH] [--log FILTER] [--client-threads 2]
//
// The host binary is PATH, else $VELORIN_BIN, else the one this build made.
// The viewers run on two client threads (each viewer on one io_context for
// its whole life), the garbage on a thread of its own. A loopback write costs
// the writer the receiving side's work too (15 to 25 us here), so one thread
// writing 200 answers takes 3 to 5 ms, and an auth_ok that comes back
// meanwhile waits for the thread to finish: with --client-threads 1 the burst
// figure is mostly the client's own writing time (printed as the spread).
// The last line of output is a JSON summary. Exit status 0 only when every
// viewer was admitted and answered, and the host is still alive and healthy
// at the end.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load/garbage.hpp"
#include "load/host.hpp"

namespace {

using load::GarbageTally;
using load::Host;
using load::run_garbage;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;

constexpr const char* kPassword = "load-test-pw";
constexpr auto kStepLimit = std::chrono::seconds(20);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---------------------------------------------------------------- viewers

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

std::string proof(std::string_view password, std::string_view nonce) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), mac, &len);
  return hex(mac, len);
}

bool is_nonce(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Viewer {
  explicit Viewer(asio::any_io_executor ex) : ws(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::string answer;  // the "auth" text, made before the clock starts
  Clock::duration open_time{}, auth_time{};
  Clock::time_point sent_at{};
  bool admitted = false, answered = false;
  std::string failure;
};

std::string type_of(const json::value& v) {
  const auto* obj = v.if_object();
  const auto* type = obj ? obj->if_contains("type") : nullptr;
  return type && type->is_string() ? std::string(type->get_string()) : std::string();
}

awaitable<json::value> read_json(Viewer& v) {
  v.buffer.clear();
  co_await v.ws.async_read(v.buffer, use_awaitable);
  boost::system::error_code ec;
  auto value = json::parse(beast::buffers_to_string(v.buffer.data()), ec);
  if (ec) throw std::runtime_error("not JSON: " + beast::buffers_to_string(v.buffer.data()));
  co_return value;
}

// Connects, upgrades and reads the challenge; the answer is made here, so
// the sign-in clock covers only the host.
awaitable<void> open(Viewer& v, tcp::endpoint ep) {
  const auto t0 = Clock::now();
  auto& stream = beast::get_lowest_layer(v.ws);
  co_await stream.async_connect(ep, use_awaitable);
  stream.socket().set_option(tcp::no_delay(true));
  co_await v.ws.async_handshake(fmt::format("127.0.0.1:{}", ep.port()), "/ws", use_awaitable);
  v.ws.text(true);
  auto challenge = co_await read_json(v);
  v.open_time = Clock::now() - t0;
  const auto* nonce = challenge.is_object() ? challenge.as_object().if_contains("nonce") : nullptr;
  if (type_of(challenge) != "challenge" || !nonce || !nonce->is_string() || !is_nonce(nonce->get_string())) {
    throw std::runtime_error("expected a challenge, got " + json::serialize(challenge));
  }
  v.answer = R"({"type":"auth","proof":")" + proof(kPassword, nonce->get_string()) + R"("})";
}

awaitable<void> sign_in(Viewer& v) {
  const auto t0 = v.sent_at = Clock::now();
  co_await v.ws.async_write(asio::buffer(v.answer), use_awaitable);
  v.buffer.clear();
  co_await v.ws.async_read(v.buffer, use_awaitable);
  v.auth_time = Clock::now() - t0;
  boost::system::error_code ec;
  auto ok = json::parse(beast::buffers_to_string(v.buffer.data()), ec);
  const auto* ice = !ec && ok.is_object() ? ok.as_object().if_contains("ice") : nullptr;
  if (ec || type_of(ok) != "auth_ok" || !ice || !ice->is_array()) {
    throw std::runtime_error("expected auth_ok, got " + beast::buffers_to_string(v.buffer.data()));
  }
  v.admitted = true;
}

awaitable<void> ping(Viewer& v) {
  co_await v.ws.async_write(asio::buffer(std::string_view(R"({"type":"ping"})")), use_awaitable);
  auto pong = co_await read_json(v);
  if (pong != json::value{{"type", "pong"}}) throw std::runtime_error("expected pong, got " + json::serialize(pong));
  v.answered = true;
}

awaitable<void> close(Viewer& v) {
  boost::system::error_code ec;
  co_await v.ws.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
}

// One step of one viewer; a failure is recorded on the viewer and ends its
// part in the run.
awaitable<void> step(Viewer& v, const char* name, awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    if (v.failure.empty()) v.failure = fmt::format("{}: {}", name, e.what());
  }
}

// Runs the tasks at once on the calling coroutine's context and waits for
// all of them. After `limit`, `on_timeout` runs once; it closes sockets, so
// every pending operation ends and the wait still completes.
awaitable<bool> run_all(std::vector<awaitable<void>> tasks, Clock::duration limit, std::function<void()> on_timeout) {
  struct Group {
    explicit Group(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()), deadline(ex) {}
    std::size_t left = 0;
    bool timed_out = false;
    asio::steady_timer done, deadline;
  };
  auto ex = co_await asio::this_coro::executor;
  auto g = std::make_shared<Group>(ex);
  g->left = tasks.size();
  if (g->left == 0) co_return true;
  for (auto& t : tasks) {
    asio::co_spawn(ex, std::move(t), [g](std::exception_ptr) {
      if (--g->left == 0) g->done.cancel();
    });
  }
  g->deadline.expires_after(limit);
  g->deadline.async_wait([g, on_timeout](boost::system::error_code ec) {
    if (ec || g->left == 0) return;
    g->timed_out = true;
    on_timeout();
  });
  boost::system::error_code ec;
  co_await g->done.async_wait(asio::redirect_error(use_awaitable, ec));
  g->deadline.cancel();
  co_return !g->timed_out;
}

using Viewers = std::vector<std::unique_ptr<Viewer>>;

// The client threads: viewer i lives on context i % n for its whole life; the
// driver runs on context 0 and hops to the others to start their tasks.
struct ClientPool {
  explicit ClientPool(unsigned n) : contexts(n) {
    for (auto& c : contexts) guards.emplace_back(c.get_executor());
    for (std::size_t i = 1; i < contexts.size(); ++i) threads.emplace_back([this, i] { contexts[i].run(); });
  }
  ~ClientPool() {
    guards.clear();
    for (auto& t : threads) t.join();
  }
  std::deque<asio::io_context> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

// Runs `make(v)` for every viewer in [first, last) that has not failed, all
// at once, each on its viewer's context; waits for all of them.
template <typename Make>
awaitable<bool> all_viewers(ClientPool& pool, Viewers& vs, std::size_t first, std::size_t last, const char* name,
                            Make make) {
  const std::size_t n = pool.contexts.size();
  std::vector<std::vector<Viewer*>> per(n);
  for (std::size_t i = first; i < last; ++i) {
    if (vs[i]->failure.empty()) per[i % n].push_back(vs[i].get());
  }
  auto close_all = [](std::vector<Viewer*> group) {
    for (Viewer* v : group) {
      boost::system::error_code ec;
      beast::get_lowest_layer(v->ws).socket().close(ec);
    }
  };
  // Every context runs its share as one group; context 0's share runs here.
  std::vector<awaitable<void>> shares;
  for (std::size_t c = 0; c < n; ++c) {
    if (per[c].empty()) continue;
    auto share = [](std::vector<Viewer*> group, const char* name, Make make,
                    std::function<void()> on_timeout) -> awaitable<void> {
      std::vector<awaitable<void>> tasks;
      for (Viewer* v : group) tasks.push_back(step(*v, name, make(*v)));
      co_await run_all(std::move(tasks), kStepLimit, std::move(on_timeout));
    }(per[c], name, make, [close_all, g = per[c]] { close_all(g); });
    if (c == 0) {
      shares.push_back(std::move(share));
    } else {
      shares.push_back([](asio::io_context& ctx, awaitable<void> body) -> awaitable<void> {
        co_await asio::co_spawn(ctx, std::move(body), use_awaitable);
      }(pool.contexts[c], std::move(share)));
    }
  }
  co_return co_await run_all(std::move(shares), kStepLimit + std::chrono::seconds(5), [] {});
}

// ---------------------------------------------------------------- phases

struct Figures {
  std::size_t viewers = 0, admitted = 0, answered = 0;
  double p50 = 0, p99 = 0, max = 0;   // auth -> auth_ok, ms
  double open_p50 = 0, open_p99 = 0;  // connect -> challenge, ms
  double seconds = 0;                 // wall time of the sign-ins
  double send_spread = 0;             // first "auth" written to the last, ms
  std::vector<std::string> failures;
};

double percentile(std::vector<double> xs, double q) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  return xs[std::min(xs.size() - 1, static_cast<std::size_t>(q * static_cast<double>(xs.size())))];
}

Figures figures(const Viewers& vs, double seconds) {
  Figures f;
  f.viewers = vs.size();
  f.seconds = seconds;
  std::vector<double> auth, open;
  std::optional<Clock::time_point> first_sent, last_sent;
  for (const auto& v : vs) {
    if (v->admitted) {
      first_sent = std::min(first_sent.value_or(v->sent_at), v->sent_at);
      last_sent = std::max(last_sent.value_or(v->sent_at), v->sent_at);
    }
    if (v->admitted) auth.push_back(ms(v->auth_time));
    if (v->open_time.count() > 0) open.push_back(ms(v->open_time));
    f.admitted += v->admitted;
    f.answered += v->answered;
    if (!v->failure.empty()) f.failures.push_back(v->failure);
  }
  if (first_sent) f.send_spread = ms(*last_sent - *first_sent);
  f.p50 = percentile(auth, 0.5);
  f.p99 = percentile(auth, 0.99);
  f.max = percentile(auth, 1.0);
  f.open_p50 = percentile(open, 0.5);
  f.open_p99 = percentile(open, 0.99);
  return f;
}

Viewers make_viewers(ClientPool& pool, std::size_t n) {
  Viewers vs;
  for (std::size_t i = 0; i < n; ++i)
    vs.push_back(std::make_unique<Viewer>(pool.contexts[i % pool.contexts.size()].get_executor()));
  return vs;
}

// Signs the viewers in `wave` at a time: each wave is opened and challenged
// first, then all its answers go at once. wave == viewers.size() is the burst.
awaitable<double> sign_in_waves(ClientPool& pool, Viewers& vs, std::size_t wave, tcp::endpoint ep,
                                std::function<void()> at_first_answer = {}) {
  Clock::duration spent{};
  for (std::size_t first = 0; first < vs.size(); first += wave) {
    const std::size_t last = std::min(vs.size(), first + wave);
    co_await all_viewers(pool, vs, first, last, "open", [ep](Viewer& v) { return open(v, ep); });
    if (at_first_answer) std::exchange(at_first_answer, {})();
    const auto t0 = Clock::now();
    co_await all_viewers(pool, vs, first, last, "auth", [](Viewer& v) { return sign_in(v); });
    spent += Clock::now() - t0;
  }
  co_return std::chrono::duration<double>(spent).count();
}

awaitable<void> settle(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

awaitable<std::string> health(tcp::endpoint ep) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  s.expires_after(std::chrono::seconds(5));
  boost::system::error_code ec;
  co_await s.async_connect(ep, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return "no connection: " + ec.message();
  http::request<http::empty_body> req(http::verb::get, "/health", 11);
  req.set(http::field::host, "127.0.0.1");
  co_await http::async_write(s, req, asio::redirect_error(use_awaitable, ec));
  beast::flat_buffer b;
  http::response<http::string_body> res;
  if (!ec) co_await http::async_read(s, b, res, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return "no answer: " + ec.message();
  if (res.result() != http::status::ok) co_return fmt::format("status {}", res.result_int());
  co_return res.body();
}

struct Options {
  std::size_t viewers = 200;
  int garbage = 50;
  std::vector<std::size_t> waves{1, 8};
  std::string bin, log;
  unsigned client_threads = 2;
};

struct Report {
  Figures burst;
  std::vector<std::pair<std::size_t, Figures>> waves;
  long rss_base = 0, rss_idle = 0, rss_closed = 0;
  double idle_cpu_percent = 0;  // of one core, with every session idle
  GarbageTally garbage;
  bool alive_after_garbage = false, alive = false;
  std::string health;
  std::size_t session_errors = 0;
};

awaitable<void> drive(ClientPool& pool, Host& host, const Options& opt, Report& r) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(host.port()));
  co_await settle(std::chrono::milliseconds(300));
  r.rss_base = host.rss_kib();

  // The burst: everybody opens, is challenged, and answers at once, while
  // the garbage comes in from another thread.
  std::thread noise;
  Viewers vs = make_viewers(pool, opt.viewers);
  const double burst_s = co_await sign_in_waves(pool, vs, vs.size(), ep, [&] {
    noise = std::thread([&r, n = opt.garbage, ep] { r.garbage = run_garbage(n, ep); });
  });
  co_await all_viewers(pool, vs, 0, vs.size(), "ping", [](Viewer& v) { return ping(v); });
  if (noise.joinable()) noise.join();
  r.alive_after_garbage = host.alive();
  co_await settle(std::chrono::milliseconds(300));
  r.rss_idle = host.rss_kib();
  // What the idle sessions cost in CPU: they wait for their offers.
  const double cpu0 = host.cpu_ms();
  const auto idle0 = Clock::now();
  co_await settle(std::chrono::milliseconds(2000));
  r.idle_cpu_percent = 100.0 * (host.cpu_ms() - cpu0) / ms(Clock::now() - idle0);
  r.burst = figures(vs, burst_s);
  co_await all_viewers(pool, vs, 0, vs.size(), "close", [](Viewer& v) { return close(v); });
  vs.clear();
  co_await settle(std::chrono::milliseconds(300));
  r.rss_closed = host.rss_kib();

  // The same sign-ins in waves, on the quiet host.
  for (std::size_t wave : opt.waves) {
    Viewers ws = make_viewers(pool, opt.viewers);
    const double s = co_await sign_in_waves(pool, ws, wave, ep);
    co_await all_viewers(pool, ws, 0, ws.size(), "ping", [](Viewer& v) { return ping(v); });
    r.waves.emplace_back(wave, figures(ws, s));
    co_await all_viewers(pool, ws, 0, ws.size(), "close", [](Viewer& v) { return close(v); });
  }

  r.health = co_await health(ep);
  r.alive = host.alive();
  r.session_errors = host.count_lines("сессия завершилась с ошибкой");
}

std::vector<std::size_t> parse_list(const std::string& s) {
  std::vector<std::size_t> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t comma = std::min(s.find(',', pos), s.size());
    if (comma > pos) out.push_back(std::stoul(s.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  return out;
}

Options parse_options(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("VELORIN_BIN"); env && *env) o.bin = env;
#ifdef VELORIN_HOST_BIN
  if (o.bin.empty()) o.bin = VELORIN_HOST_BIN;
#endif
  if (o.bin.empty()) o.bin = "build/src/velorin";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--viewers")
      o.viewers = std::stoul(value());
    else if (a == "--garbage")
      o.garbage = std::stoi(value());
    else if (a == "--waves")
      o.waves = parse_list(value());
    else if (a == "--bin")
      o.bin = value();
    else if (a == "--log")
      o.log = value();
    else if (a == "--client-threads")
      o.client_threads = std::max(1, std::stoi(value()));
    else
      throw std::invalid_argument("unknown argument " + a);
  }
  std::erase(o.waves, 0u);
  o.bin = std::filesystem::absolute(o.bin).string();  // the host runs in its own directory
  return o;
}

void print_figures(const std::string& label, const Figures& f) {
  fmt::print(
      "{}: {}/{} admitted, {} answered ping; auth -> auth_ok p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms "
      "(connect -> challenge p50 {:.2f} ms, p99 {:.2f} ms; sign-ins took {:.3f} s)\n",
      label, f.admitted, f.viewers, f.answered, f.p50, f.p99, f.max, f.open_p50, f.open_p99, f.seconds);
  for (std::size_t i = 0; i < std::min<std::size_t>(3, f.failures.size()); ++i)
    fmt::print("  failed: {}\n", f.failures[i]);
  if (f.failures.size() > 3) fmt::print("  ... {} failures in all\n", f.failures.size());
}

std::string json_figures(const Figures& f) {
  return fmt::format(R"({{"admitted":{},"answered":{},"p50_ms":{:.3f},"p99_ms":{:.3f},"max_ms":{:.3f}}})", f.admitted,
                     f.answered, f.p50, f.p99, f.max);
}

// The descriptor table at its full size before any thread starts: growing it
// later, with threads, waits for an RCU grace period (milliseconds) in the
// middle of the connects.
void reserve_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const auto room = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 4096));
  const int top = ::fcntl(2, F_DUPFD_CLOEXEC, room - 1);
  if (top >= 0) ::close(top);
}

}  // namespace

int main(int argc, char** argv) {
  reserve_descriptors();
  Options opt;
  try {
    opt = parse_options(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "load_sessions: {}\n", e.what());
    return 2;
  }
  std::string loadavg;
  std::getline(std::ifstream("/proc/loadavg"), loadavg);

  std::optional<Host> started;
  try {
    // Admitted viewers start ICE gathering: its STUN server stays on loopback.
    started.emplace(opt.bin, kPassword, opt.log, std::vector<std::string>{"VELORIN_STUN=stun:127.0.0.1:9"});
  } catch (const std::exception& e) {
    fmt::print(stderr, "load_sessions: {}\n", e.what());
    return 1;
  }
  Host& host = *started;
  if (!host.wait_for_line("Открой в браузере", std::chrono::seconds(15))) {
    fmt::print(stderr, "load_sessions: the host did not start ({})\n", host.exit_text());
    for (auto& l : host.log_tail(20)) fmt::print(stderr, "  {}\n", l);
    return 1;
  }

  Report r;
  {
    ClientPool pool(opt.client_threads);
    bool finished = false;
    std::exception_ptr failed;
    asio::co_spawn(pool.contexts[0], drive(pool, host, opt, r), [&](std::exception_ptr ep) {
      finished = true;
      failed = ep;
      pool.guards.clear();
      for (auto& c : pool.contexts) c.stop();
    });
    pool.contexts[0].run();
    if (failed) {
      try {
        std::rethrow_exception(failed);
      } catch (const std::exception& e) {
        fmt::print(stderr, "load_sessions: {}\n", e.what());
        return 1;
      }
    }
    if (!finished) return 1;
  }

  const std::size_t n = opt.viewers;
  const double per_session = n ? static_cast<double>(r.rss_idle - r.rss_base) / static_cast<double>(n) : 0;
  fmt::print(
      "host {} (pid {}, port {}); {} viewers, {} garbage connections; {} client thread(s); "
      "load average at start {}\n",
      opt.bin, host.pid(), host.port(), n, opt.garbage, opt.client_threads, loadavg);
  print_figures(fmt::format("all {} at once", n), r.burst);
  fmt::print(
      "  (the client wrote those {} answers over {:.2f} ms; an answer that comes back meanwhile waits for "
      "its thread to finish writing)\n",
      r.burst.admitted, r.burst.send_spread);
  for (const auto& [wave, f] : r.waves) print_figures(fmt::format("waves of {}", wave), f);
  if (!r.waves.empty() && r.waves.front().second.p50 > 0) {
    const Figures& single = r.waves.front().second;
    fmt::print("burst / waves of {}: p50 x{:.2f}, p99 x{:.2f}\n", r.waves.front().first, r.burst.p50 / single.p50,
               r.burst.p99 / single.p99);
  }
  fmt::print(
      "memory: {} KiB before, {} KiB with {} idle sessions, {} KiB after they closed -> {:.1f} KiB per idle "
      "session\n",
      r.rss_base, r.rss_idle, r.burst.answered, r.rss_closed, per_session);
  fmt::print("host CPU with {} idle sessions: {:.1f} % of a core\n", r.burst.answered, r.idle_cpu_percent);
  fmt::print("garbage: {}/{} done, {} answered unexpectedly\n", r.garbage.done, opt.garbage, r.garbage.unexpected);
  for (std::size_t i = 0; i < std::min<std::size_t>(5, r.garbage.notes.size()); ++i)
    fmt::print("  {}\n", r.garbage.notes[i]);
  fmt::print("host alive after the garbage: {}, at the end: {}; /health: {}; sessions ended with an error: {}\n",
             r.alive_after_garbage, r.alive, r.health, r.session_errors);
  if (!r.alive) {
    fmt::print("host ended: {}\n", host.exit_text());
    for (auto& l : host.log_tail(20)) fmt::print("  {}\n", l);
  }

  bool ok = r.alive && r.alive_after_garbage && r.health == "ok" && r.burst.admitted == n && r.burst.answered == n;
  for (const auto& [wave, f] : r.waves) ok = ok && f.admitted == n && f.answered == n;

  std::string waves_json;
  for (const auto& [wave, f] : r.waves)
    waves_json += fmt::format("{}\"{}\":{}", waves_json.empty() ? "" : ",", wave, json_figures(f));
  fmt::print(R"({{"bench":"load_sessions","viewers":{},"garbage":{},"client_threads":{},"burst":{},"waves":{{{}}},)"
             R"("rss_base_kib":{},"rss_idle_kib":{},"kib_per_idle_session":{:.1f},"idle_cpu_percent":{:.1f},)"
             R"("garbage_unexpected":{},)"
             R"("host_alive":{},"health":"{}","ok":{}}})"
             "\n",
             n, opt.garbage, opt.client_threads, json_figures(r.burst), waves_json, r.rss_base, r.rss_idle, per_session,
             r.idle_cpu_percent, r.garbage.unexpected, r.alive, r.health == "ok" ? "ok" : "fail", ok);
  return ok ? 0 : 1;
}
