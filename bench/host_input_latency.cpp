// Input latency through a real connected peer connection on 127.0.0.1: a
// viewer stand-in (rtc/testing/loopback_peer.hpp) sends pointer moves on the unordered
// "mv" data channel, as the browser page does, at a steady rate; the host
// side is the real road: rtc::PeerConnection (libnice, DTLS, SCTP) ->
// the session's PeerEventHandler -> InputFeed -> input_task on the async
// runtime's worker -> handle_input_message (reader, InputState lock,
// display_point) -> the simulated Mac's post() and its journal.
//
// Points in time (one steady clock, one process):
//   sent      the viewer's thread, just before DataChannel::send;
//   at host   the viewer's UDP send of that message's datagram has returned
//             (its SCTP and DTLS work done): on loopback the kernel has
//             queued the datagram on the host's socket inside that call;
//   handed    the host's data channel hands the message to the session's
//             handler (after libnice, DTLS, SCTP and the peer connection's
//             strand; a thin wrapper around the channel takes the time);
//   recorded  the journal record's own stamp, taken when the simulated Mac
//             receives the posted event, before the record is stored.
// Reported: p50/p90/p99/max of recorded - at host (the headline: message
// arriving at the host to the event recorded), split at "handed" into the
// WebRTC receive part and the host's input path (queue, input_task,
// injection, post); the viewer's own send up to "at host"; and
// recorded - sent.
//
// Three passes of the same moves: with the journal in memory only; with the
// journal also written to input.jsonl (VELORIN_SIM_DIR set, as scripts/run
// runs the host), whose synchronous write per event is also timed alone; and
// in memory again while the session sends 1080p video (real encoder output of
// a busy picture, 60 fps, a key frame every 2 s) through its real video task
// on the same worker as the peer connection and the input tasks, as in a
// session. Last, the machine's own floor for one hand-off to a sleeping
// thread, to read the tail against.
//
// Run: build/bench/host_input_latency   (about 40 s; --moves=N, default
// 10000, --rate=N moves per second, default 1000)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/executors.hpp"
#include "encoded_samples.hpp"
#include "input/input_state.hpp"
#include "rtc/testing/loopback_peer.hpp"
#include "platform/displays.hpp"
#include "platform/input_events.hpp"
#include "platform/input_sim.hpp"
#include "rtc/h264_payloader.hpp"
#include "rtc/log.hpp"
#include "rtc/peer_connection.hpp"
#include "session/media_tasks.hpp"
#include "session/negotiation.hpp"
#include "session/peer_events.hpp"
#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The host's data channel as the session sees it, with the time each message
// is handed over noted first.
class TimedChannel final : public rtc::DataChannel {
 public:
  struct Arrival {
    std::int64_t ns;
    std::string data;
  };
  TimedChannel(std::shared_ptr<rtc::DataChannel> inner, std::shared_ptr<std::vector<Arrival>> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  std::string label() const override { return inner_->label(); }
  std::string protocol() const override { return inner_->protocol(); }
  uint16_t stream_id() const override { return inner_->stream_id(); }
  bool ordered() const override { return inner_->ordered(); }
  std::optional<uint16_t> max_retransmits() const override { return inner_->max_retransmits(); }
  bool is_open() const override { return inner_->is_open(); }
  void on_message(std::function<void(rtc::DataChannelMessage)> handler) override {
    // Handlers run on the peer connection's strand, one at a time.
    inner_->on_message([log = log_, handler = std::move(handler)](rtc::DataChannelMessage m) {
      log->push_back({now_ns(), m.data});
      handler(std::move(m));
    });
  }
  void on_close(std::function<void()> handler) override { inner_->on_close(std::move(handler)); }
  rtc::Result<> send(std::string_view text) override { return inner_->send(text); }
  rtc::Result<> send_binary(std::span<const uint8_t> data) override { return inner_->send_binary(data); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<rtc::DataChannel> inner_;
  std::shared_ptr<std::vector<Arrival>> log_;
};

// The session's own handler behind a thin shell that wraps "mv".
struct Handler : rtc::EventHandler {
  std::shared_ptr<velorin::session::PeerEventHandler> session;
  std::shared_ptr<std::vector<TimedChannel::Arrival>> arrivals = std::make_shared<std::vector<TimedChannel::Arrival>>();
  std::mutex m;
  std::condition_variable cv;
  bool gathered = false, connected = false;
  int channels = 0;
  void on_connection_state(rtc::PeerConnectionState s) override {
    session->on_connection_state(s);
    std::lock_guard lock(m);
    connected = connected || s == rtc::PeerConnectionState::Connected;
    cv.notify_all();
  }
  void on_gathering_state(rtc::GatheringState s) override {
    session->on_gathering_state(s);
    std::lock_guard lock(m);
    gathered = gathered || s == rtc::GatheringState::Complete;
    cv.notify_all();
  }
  void on_data_channel(std::shared_ptr<rtc::DataChannel> ch) override {
    if (ch->label() == "mv") ch = std::make_shared<TimedChannel>(std::move(ch), arrivals);
    session->on_data_channel(std::move(ch));
    std::lock_guard lock(m);
    ++channels;
    cv.notify_all();
  }
};

struct Percentiles {
  double p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
  std::size_t n = 0;
};
Percentiles percentiles(std::vector<std::int64_t> v) {
  Percentiles p;
  p.n = v.size();
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return double(v[std::min(v.size() - 1, std::size_t(q * double(v.size())))]) / 1e3; };
  p.p50 = at(0.50);
  p.p90 = at(0.90);
  p.p99 = at(0.99);
  p.max = double(v.back()) / 1e3;
  double sum = 0;
  for (auto x : v) sum += double(x);
  p.mean = sum / 1e3 / double(v.size());
  return p;
}
void print_row(const char* what, const Percentiles& p) {
  std::printf("  %-40s %8.1f %8.1f %8.1f %9.1f   (%zu)\n", what, p.p50, p.p90, p.p99, p.max, p.n);
}

// The machine's own floor for one hand-off between threads: a job posted to
// an io_context whose thread sleeps, until it runs, at the same pace as the
// moves. The host's receive path makes two such hand-offs (libnice's thread
// to the peer connection's strand, after the kernel woke libnice's thread);
// on a shared machine their tail is the scheduler's, not the host's.
Percentiles time_wakeups(int count, int rate) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  std::vector<std::int64_t> ns;
  ns.reserve(count);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    next += std::chrono::nanoseconds(1'000'000'000 / rate);
    std::this_thread::sleep_until(next);
    std::atomic<std::int64_t> ran{0};
    const std::int64_t t0 = now_ns();
    boost::asio::post(io, [&ran] { ran.store(now_ns()); });
    while (ran.load() == 0) {
    }
    ns.push_back(ran.load() - t0);
  }
  guard.reset();
  worker.join();
  return percentiles(ns);
}

// The simulated Mac's post() of one move alone, per event, in microseconds:
// the cost of the journal (and of its file when a state directory is set).
Percentiles time_posts(int count) {
  auto event = platform::input::create_mouse_event(platform::input::EventType::mouse_moved, {10, 10},
                                                   platform::input::MouseButton::left);
  std::vector<std::int64_t> ns;
  ns.reserve(count);
  for (int i = 0; i < count; ++i) {
    const auto t0 = now_ns();
    platform::input::post(platform::input::EventTap::hid, *event);
    ns.push_back(now_ns() - t0);
  }
  platform::input::sim::clear_journal();
  return percentiles(ns);
}

constexpr std::uint32_t kVideoSsrc = 0x5eed1234;

// The session's video pump, running while moves arrive: the real task on the
// session's worker, and a thread that hands it the encoder's samples through
// the real output callback at 60 fps, looping over `samples`.
struct VideoFeed {
  std::optional<velorin::async::Sender<velorin::capture::EncodedFrame>> tx;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> frames{0}, packets{0};  // handed to the task, and the RTP packets they make
  std::vector<std::size_t> packets_of;               // per sample
  std::thread thread;
  VideoFeed(boost::asio::any_io_executor executor, std::shared_ptr<rtc::LocalTrack> track,
            const std::vector<bench::Sample>& samples) {
    {  // what each sample makes, through the same conversion and payloader
      auto [ctx, crx] = velorin::async::make_queue<velorin::capture::EncodedFrame>(0);
      rtc::H264Payloader payloader(1200);
      for (const auto& s : samples) {
        const auto view = s.view();
        velorin::capture::vt_output_callback(ctx, platform::VtStatus::ok, 0, &view);
        packets_of.push_back(payloader.payload(crx.try_receive()->data)->size());
      }
    }
    auto [sender, receiver] = velorin::async::make_queue<velorin::capture::EncodedFrame>(0);
    tx = std::move(sender);
    boost::asio::co_spawn(executor, velorin::session::video_rtp_task(std::move(receiver), track),
                          boost::asio::detached);
    thread = std::thread([this, &samples] {
      auto next = Clock::now();
      for (std::size_t k = 0; !stop.load(); ++k) {
        const auto view = samples[k % samples.size()].view();
        velorin::capture::vt_output_callback(*tx, platform::VtStatus::ok, 0, &view);
        frames.fetch_add(1);
        packets.fetch_add(packets_of[k % samples.size()]);
        next += std::chrono::nanoseconds(1'000'000'000 / 60);
        std::this_thread::sleep_until(next);
      }
    });
  }
  // No more frames after this returns.
  void finish() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
  ~VideoFeed() {
    finish();
    tx.reset();  // the queue closes and the task ends
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int moves = std::clamp(bench::arg_int(argc, argv, "moves", 10000), 1, 100000);  // the journal keeps 100000
  const int rate = std::clamp(bench::arg_int(argc, argv, "rate", 1000), 1, 100000);
  velorin::log::init_with("warn", false);
  rtc::set_log_handler({});
  ::unsetenv("VELORIN_SIM_DIR");

  // The host: the async runtime's workers, the shared input state, and the
  // peer connection with the session's own event handler on one worker.
  velorin::async::Executors executors(2, "velorin-worker", 2);
  auto input = std::make_shared<velorin::input::InputState>(0);
  auto [events_tx, events_rx] = velorin::async::make_queue<velorin::session::SessionEvent>(0);
  auto executor = executors.next();
  auto handler = std::make_shared<Handler>();
  handler->session = std::make_shared<velorin::session::PeerEventHandler>(std::move(events_tx), input, executor);
  auto table = velorin::session::codec_table(velorin::capture::VideoCodec::H264, false);
  auto pc = rtc::PeerConnection::create({{}, "127.0.0.1:0"}, *table, handler, executor);
  if (!pc) {
    std::fprintf(stderr, "host_input_latency: %s\n", pc.error().message.c_str());
    return 1;
  }
  auto video_sender = (*pc)->add_track({"video", "screen", "velorin", kVideoSsrc});

  rtc::testing::LoopbackPeer peer;
  if (auto r = (*pc)->set_remote_description({rtc::SessionDescription::Type::Offer, peer.offer()}); !r) {
    std::fprintf(stderr, "host_input_latency: %s\n", r.error().message.c_str());
    return 1;
  }
  (void)(*pc)->set_local_description(*(*pc)->create_answer());
  {
    std::unique_lock lock(handler->m);
    handler->cv.wait_for(lock, 3s, [&] { return handler->gathered; });
  }
  if (!peer.set_answer((*pc)->local_description()->sdp) || !peer.wait_connected()) {
    std::fprintf(stderr, "host_input_latency: no connection: %s\n", peer.failure().c_str());
    return 1;
  }
  auto ctl = peer.open_channel("ctl", true, std::nullopt);
  auto mv = peer.open_channel("mv", false, 0);
  {
    std::unique_lock lock(handler->m);
    handler->cv.wait_for(lock, 5s, [&] { return handler->channels == 2; });
  }
  if (!ctl || !mv || handler->channels != 2) {
    std::fprintf(stderr, "host_input_latency: the data channels did not open\n");
    return 1;
  }

  // Move i goes to grid point (i % 1000, i / 1000) of the main display, so
  // the journal's location names the move.
  const platform::Bounds b = platform::display_bounds(platform::main_display());
  std::vector<std::string> texts(moves);
  std::unordered_map<std::string, int> index_of;
  for (int i = 0; i < moves; ++i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, R"({"t":"m","x":%.9f,"y":%.9f})", (i % 1000) / 999.0, (i / 1000) / 99.0);
    texts[i] = buf;
    index_of[texts[i]] = i;
  }
  auto index_of_point = [&](platform::input::Point p) {
    const long gx = std::lround((p.x - b.x) * 999 / (b.width - 1)), gy = std::lround((p.y - b.y) * 99 / (b.height - 1));
    return int(gy * 1000 + gx);
  };

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("input latency: %d moves on \"mv\" at %d/s through a connected peer connection on 127.0.0.1\n", moves,
              rate);
  std::printf("load average %.2f; times in microseconds, steady clock\n", load[0]);

  // For the last pass: 2 s of 1080p video of the busy picture, one key frame.
  const auto video = bench::encode({1920, 1080, 8'000'000, true, 120, 120, 60});
  peer.enlarge_receive_buffer(16 << 20);

  const auto dir = std::filesystem::temp_directory_path() / "velorin-bench-input-latency";
  bool all_arrived = true;
  for (int pass = 0; pass < 3; ++pass) {
    const bool file = pass == 1, with_video = pass == 2;
    if (file) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      ::setenv("VELORIN_SIM_DIR", dir.c_str(), 1);
    } else {
      ::unsetenv("VELORIN_SIM_DIR");
    }
    // The session's video pump on the session's worker (where the peer
    // connection's strand and the input tasks run too), fed at 60 fps by a
    // thread standing in for the encoder's callback thread.
    std::optional<VideoFeed> feed;
    const std::uint64_t video_packets0 = peer.rtp_authentic.load(), video_received0 = peer.rtp_packets.load();
    if (with_video) feed.emplace(executor, (*video_sender)->track(), video);
    // The passes send the same moves: each starts on an empty journal.
    platform::input::sim::clear_journal();
    handler->arrivals->clear();
    handler->arrivals->reserve(moves + 16);
    std::vector<std::int64_t> sent(moves, 0), in_socket(moves, 0);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = Clock::now() + 50ms;
    for (int i = 0; i < moves; ++i) {
      std::this_thread::sleep_until(next);
      next += period;
      sent[i] = now_ns();
      rtc::testing::last_datagram_sent_ns = 0;
      (void)mv->send(texts[i]);
      in_socket[i] = rtc::testing::last_datagram_sent_ns ? rtc::testing::last_datagram_sent_ns : now_ns();
    }
    const bool complete = platform::input::sim::wait_for_events(std::size_t(moves), 5s);
    std::this_thread::sleep_for(50ms);
    if (feed) feed->finish();
    const std::uint64_t feed_frames = feed ? feed->frames.load() : 0, feed_packets = feed ? feed->packets.load() : 0;
    if (feed) {
      feed.reset();  // no more frames; let the last ones arrive
      std::this_thread::sleep_for(50ms);
    }
    const std::uint64_t video_packets = peer.rtp_authentic.load() - video_packets0;
    const std::uint64_t video_received = peer.rtp_packets.load() - video_received0;

    std::vector<std::int64_t> recorded(moves, 0), arrived(moves, 0);
    for (const auto& e : platform::input::sim::journal())
      if (e.type == platform::input::EventType::mouse_moved) {
        const int i = index_of_point(e.location);
        if (i >= 0 && i < moves && recorded[i] == 0) recorded[i] = e.timestamp_ns;
      }
    // The arrival log is written on the host's strand; every message has
    // been handled by now (its event is in the journal).
    for (const auto& a : *handler->arrivals)
      if (auto it = index_of.find(a.data); it != index_of.end() && arrived[it->second] == 0) arrived[it->second] = a.ns;
    std::vector<std::int64_t> total, at_host, host_input, host_rtc, viewer;
    std::size_t lost = 0;
    for (int i = 0; i < moves; ++i) {
      if (recorded[i] == 0) {
        ++lost;
        continue;
      }
      total.push_back(recorded[i] - sent[i]);
      at_host.push_back(recorded[i] - in_socket[i]);
      viewer.push_back(in_socket[i] - sent[i]);
      if (arrived[i]) {
        host_input.push_back(recorded[i] - arrived[i]);
        host_rtc.push_back(arrived[i] - in_socket[i]);
      }
    }
    all_arrived = all_arrived && complete && lost == 0;

    std::printf("\njournal %s\n", file         ? "in memory and written to input.jsonl (synchronous write per event)"
                                  : with_video ? "in memory only, while the session sends 1080p video from the same "
                                                 "worker (busy picture, 60 fps, a key frame every 2 s)"
                                               : "in memory only");
    std::printf("  %-40s %8s %8s %8s %9s   (%s)\n", "", "p50", "p90", "p99", "max", "n");
    print_row("at host -> recorded  (host, headline)", percentiles(at_host));
    print_row("  at host -> handed to session (rtc)", percentiles(host_rtc));
    print_row("  handed to session -> recorded (input)", percentiles(host_input));
    print_row("sent -> at host (the viewer's send)", percentiles(viewer));
    print_row("sent -> recorded (whole road)", percentiles(total));
    if (lost) std::printf("  lost: %zu of %d moves never reached the journal\n", lost, moves);

    if (with_video) {
      std::printf("  video: %llu frames, %llu packets sent; the viewer received %llu, %llu of them intact\n",
                  static_cast<unsigned long long>(feed_frames), static_cast<unsigned long long>(feed_packets),
                  static_cast<unsigned long long>(video_received), static_cast<unsigned long long>(video_packets));
      continue;
    }
    const auto post = time_posts(20000);
    std::printf("  simulated Mac post() alone, per event: p50 %.2f, p99 %.2f, mean %.2f\n", post.p50, post.p99,
                post.mean);
  }
  ::unsetenv("VELORIN_SIM_DIR");
  std::filesystem::remove_all(dir);

  mv->close();
  ctl->close();
  (*pc)->close();
  const auto hop = time_wakeups(2000, rate);
  std::printf("\none hand-off to a sleeping thread on this machine now: p50 %.1f, p90 %.1f, p99 %.1f, max %.1f\n",
              hop.p50, hop.p90, hop.p99, hop.max);
  std::printf("goal: p99 of \"at host -> recorded\" < 1000 us in each pass\n");
  return all_arrived ? 0 : 2;
}
