// The host's cost per video frame, from the encoder's output to packets on
// the wire, through a real connected peer connection on 127.0.0.1:
//
//   compression session sample (length-prefixed NAL units, parameter sets
//   apart) -> vt_output_callback (Annex B conversion, EncodedFrame onto the
//   session's queue) -> video_rtp_task (H.264 payloader, RTP header,
//   LocalTrack::write_rtp: NACK history, SRTP, libnice, UDP send)
//
// The receiving side is a viewer stand-in (rtc/testing/loopback_peer.hpp) that counts and
// authenticates every packet. The samples are real output of the simulated
// encoder (OpenH264) at 1080p (8 Mbit/s) and 4K (20 Mbit/s), of the test card
// (a quiet desktop) and of a busy picture (detail moving sideways), 120
// frames each with a key frame forced every 30 (so that key frames are
// measured often enough); the encoder's own cost is measured on the same
// frames in the same run (CPU time of its thread), so the host's figures
// are given as a ratio to it as well.
//
// Every figure is CPU time per frame, summed over the host's two threads of
// this path, arranged as in the host: the callback's thread (the encoder's
// callback thread) and a worker running the task (the session's worker);
// the hand-off between them (queue, wake-up) is in those figures. The kernel's
// loopback delivery to the receiving socket happens inside the send call and
// may be counted in it. The stage columns come from the same frames run
// through each stage alone on one thread: conversion, payloader with RTP
// header, SRTP (the profile the connection chose); "wire" is the rest of the
// whole path (hand-off between the threads, the track's history, libnice and
// the UDP send). Under each case, the SRTP stage is set against libsrtp alone
// on the same packets, alternating frame by frame (outgoing AES-GCM RTP goes
// through our own sealer; libsrtp is what it replaced).
//
// Two places for the packets to go:
//
//   loopback (default): the viewer stand-in receives and authenticates
//   every packet. On 127.0.0.1 the kernel delivers each datagram to the
//   receiving socket inside the sending call (softirq work on the sending
//   thread, charged to it), so the figures include the receiver's kernel
//   side too, which a host sending through a network card does not pay.
//
//   --sink=drop (root, inside tests/lib/netns.sh): host and stand-in connect
//   over the namespace's address; once connected, the traffic between them
//   is routed into the namespace's veth link with its other end down, and
//   the kernel drops it at that link's device queue. Counted then: the whole
//   sending path of the kernel (system call, UDP and IP headers, routing,
//   output hooks, neighbour) up to the device; not counted: the driver's
//   transmit and, for a card without UDP segmentation offload, the software
//   segmentation of a segmented send (handed over as one buffer here). No
//   receiver work is left on the sending thread. The stand-in then receives
//   nothing, which the run checks.
//
// Run: build/bench/host_send   (about 15 s; --reps=N runs of each case's
// frames, default 20; --case=0..3 one case alone, for a profiler)
//      VELORIN_NETNS_ONE_ADDRESS=1 tests/lib/netns.sh build/bench/host_send --sink=drop
#include <arpa/inet.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capture/h264_encoder.hpp"
#include "encoded_samples.hpp"
#include "media_path.hpp"
#include "rtc/h264_payloader.hpp"
#include "rtc/log.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/rtp.hpp"
#include "rtc/testing/libsrtp_sender.hpp"
#include "rtc/testing/loopback_peer.hpp"
#include "session/media_tasks.hpp"
#include "session/negotiation.hpp"

namespace {

using namespace std::chrono_literals;
using velorin::capture::EncodedFrame;

constexpr int kFrames = 120;   // per picture and size: 2 s at 60 fps
constexpr int kKeyEvery = 30;  // frames
constexpr int kFps = 60;
constexpr std::uint32_t kSsrc = 0x5eed1234;

using bench::cpu_now;
using bench::Sample;

struct Case {
  const char* name;
  int width, height, bps;
  bool busy;
};

struct Tally {
  std::int64_t ns = 0;
  std::size_t frames = 0, bytes = 0, packets = 0;
  double us() const { return frames ? double(ns) / 1e3 / double(frames) : 0; }
  void add(std::int64_t n, std::size_t b = 0, std::size_t p = 0) {
    ns += n;
    ++frames;
    bytes += b;
    packets += p;
  }
};
struct KeyDelta {
  Tally key, delta;
  Tally& of(const Sample& s) { return s.not_sync ? delta : key; }
  // A key frame every 2 s at 60 fps, the encoder's longest key interval.
  double gop_us() const { return (key.us() + (2 * kFps - 1) * delta.us()) / (2 * kFps); }
};

void write_packet(std::vector<std::uint8_t>& out, const rtc::RtpHeader& h, std::span<const std::uint8_t> payload) {
  out.resize(rtc::kRtpHeaderSize + payload.size());
  rtc::write_rtp_header(out, h);
  std::memcpy(out.data() + rtc::kRtpHeaderSize, payload.data(), payload.size());
}

// The stages alone, on the same samples, on this thread.
struct Stages {
  KeyDelta convert, payload, srtp;
  KeyDelta libsrtp;                  // the same packets through libsrtp alone, alternating with srtp
  std::vector<std::size_t> packets;  // per sample
};

Stages run_stages(const std::vector<Sample>& samples, int profile, int reps) {
  Stages st;
  auto [tx, rx] = velorin::async::make_queue<EncodedFrame>(0);
  std::vector<std::uint8_t> key(profile == SRTP_AEAD_AES_128_GCM ? 28 : 30, 0x5a);
  auto srtp = std::move(*rtc::detail::SrtpSession::create(profile, key, rtc::detail::SrtpSession::Direction::Outbound));
  // libsrtp as the session used it for every packet before outgoing AES-GCM
  // went through our own sealer, for a ratio measured in this run.
  rtc::testing::LibsrtpSender reference(profile, key);
  std::vector<std::uint8_t> packet, buffer(1500 + rtc::detail::kSrtpMaxTrailer);
  std::uint16_t seq = 0, seq2 = 0;
  for (int r = 0; r < reps; ++r) {
    rtc::H264Payloader payloader(1200), twin(1200);
    for (const auto& s : samples) {
      const auto view = s.view();
      std::int64_t t0 = cpu_now();
      velorin::capture::vt_output_callback(tx, platform::VtStatus::ok, 0, &view);
      auto frame = rx.try_receive();
      std::int64_t t1 = cpu_now();
      st.convert.of(s).add(t1 - t0, s.data.size());

      t0 = cpu_now();
      auto payloads = payloader.payload(frame->data);
      for (std::size_t i = 0; i < payloads->size(); ++i)
        write_packet(packet, {i + 1 == payloads->size(), 102, seq++, frame->timestamp, kSsrc}, (*payloads)[i]);
      t1 = cpu_now();
      st.payload.of(s).add(t1 - t0, 0, payloads->size());
      if (r == 0) st.packets.push_back(payloads->size());

      // The same packets again, untimed, for the SRTP stage.
      std::vector<std::vector<std::uint8_t>> packets;
      auto again = twin.payload(frame->data);
      for (std::size_t i = 0; i < again->size(); ++i) {
        write_packet(packet, {i + 1 == again->size(), 102, seq2++, frame->timestamp, kSsrc}, (*again)[i]);
        packets.push_back(packet);
      }

      t0 = cpu_now();
      for (const auto& p : packets) {
        std::memcpy(buffer.data(), p.data(), p.size());
        (void)srtp->protect_rtp(buffer.data(), p.size());
      }
      st.srtp.of(s).add(cpu_now() - t0);
      if (reference.ready()) {
        t0 = cpu_now();
        for (const auto& p : packets) {
          std::memcpy(buffer.data(), p.data(), p.size());
          (void)reference.protect(buffer.data(), int(p.size()));
        }
        st.libsrtp.of(s).add(cpu_now() - t0);
      }
    }
  }
  return st;
}

// The host's peer connection, answered to the viewer stand-in's offer.
struct Connection {
  struct Handler : rtc::EventHandler {
    std::mutex m;
    std::condition_variable cv;
    bool gathered = false, connected = false;
    void on_connection_state(rtc::PeerConnectionState s) override {
      std::lock_guard lock(m);
      connected = connected || s == rtc::PeerConnectionState::Connected;
      cv.notify_all();
    }
    void on_gathering_state(rtc::GatheringState s) override {
      std::lock_guard lock(m);
      gathered = gathered || s == rtc::GatheringState::Complete;
      cv.notify_all();
    }
  };
  // The peer connection's strand runs here, as on a session's worker.
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  rtc::testing::LoopbackPeer peer;
  std::string listen;
  std::unique_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::LocalTrack> track;
  std::uint8_t payload_type = 0;

  // The host listens on `host`, the stand-in gathers on `viewer`.
  Connection(const char* host, const char* viewer) : peer(viewer), listen(std::string(host) + ":0") {}

  std::string connect() {
    auto table = velorin::session::codec_table(velorin::capture::VideoCodec::H264, false);
    auto created = rtc::PeerConnection::create({{}, listen}, *table, handler, io.get_executor());
    if (!created) return created.error().message;
    pc = std::move(*created);
    auto sender = pc->add_track({"video", "screen", "velorin", kSsrc});
    if (!sender) return sender.error().message;
    track = (*sender)->track();
    if (auto r = pc->set_remote_description({rtc::SessionDescription::Type::Offer, peer.offer()}); !r)
      return r.error().message;
    auto answer = pc->create_answer();
    if (!answer) return answer.error().message;
    (void)pc->set_local_description(*answer);
    {
      std::unique_lock lock(handler->m);
      handler->cv.wait_for(lock, 3s, [&] { return handler->gathered; });
    }
    if (!peer.set_answer(pc->local_description()->sdp)) return "the answer does not parse";
    if (!peer.wait_connected()) return "viewer stand-in: " + peer.failure();
    {
      std::unique_lock lock(handler->m);
      if (!handler->cv.wait_for(lock, 10s, [&] { return handler->connected; })) return "host not connected";
    }
    auto params = (*sender)->parameters();
    payload_type = params.codecs.empty() ? 0 : params.codecs.front().payload_type;
    peer.enlarge_receive_buffer(16 << 20);
    return "";
  }
  ~Connection() {
    if (pc) pc->close();
    guard.reset();
    thread.join();
  }
};

struct PathResult {
  KeyDelta host, callback, task;
  std::uint64_t sent = 0, received = 0, authentic = 0;
};

// The session's video pump as the host runs it: the real callback on the
// calling thread (the encoder's callback thread in the host) and the real
// task on a worker thread of its own (the session's worker), one task for
// the whole run as one per session (its sequence numbers run on across the
// cases).
struct Pump {
  boost::asio::io_context task_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{task_io.get_executor()};
  std::optional<velorin::async::Sender<EncodedFrame>> tx;
  std::thread worker;
  clockid_t worker_clock{};
  std::atomic<pid_t> tid{0};
  explicit Pump(Connection& c) {
    auto [sender, receiver] = velorin::async::make_queue<EncodedFrame>(0);
    tx = std::move(sender);
    boost::asio::co_spawn(task_io, velorin::session::video_rtp_task(std::move(receiver), c.track),
                          boost::asio::detached);
    worker = std::thread([this] {
      tid = gettid();
      task_io.run();
    });
    while (tid.load() == 0) std::this_thread::yield();
    pthread_getcpuclockid(worker.native_handle(), &worker_clock);
  }
  ~Pump() {
    tx.reset();  // the queue closes, the task ends
    guard.reset();
    worker.join();
  }
};

// Whether the thread is off the processor, waiting (not runnable).
bool waiting(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'R';
}

// The whole path, one frame at a time, at the pace of the viewer: between
// frames, outside the timing, wait until it has every packet (with the drop
// sink: until the track has taken them all and the worker waits again). A frame's cost
// is the callback's CPU time on this thread plus the worker's CPU time from
// this frame's hand-off to the next one's (the worker does nothing else).
PathResult run_path(Connection& c, Pump& pump, const std::vector<Sample>& samples,
                    const std::vector<std::size_t>& packets, int reps, bool drop) {
  PathResult res;
  auto& track = static_cast<rtc::detail::TrackImpl&>(*c.track);
  auto taken = [&] {
    auto info = track.sender_info();
    return info ? std::uint64_t(info->packet_count) : 0;
  };
  std::uint64_t expected_taken = taken();
  const std::uint64_t received0 = c.peer.rtp_packets.load(), authentic0 = c.peer.rtp_authentic.load();
  std::uint64_t expected = received0;
  const Sample* previous = nullptr;
  std::int64_t previous_callback = 0, worker_mark = cpu_now(pump.worker_clock);
  auto account = [&](std::int64_t worker_now) {
    if (!previous) return;
    const std::int64_t task = worker_now - worker_mark;
    const std::size_t n_packets = packets[std::size_t(previous - samples.data())];
    res.callback.of(*previous).add(previous_callback);
    res.task.of(*previous).add(task);
    res.host.of(*previous).add(previous_callback + task, previous->data.size(), n_packets);
  };
  for (int r = 0; r < reps; ++r) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto view = samples[i].view();
      const std::int64_t w = cpu_now(pump.worker_clock);
      account(w);
      worker_mark = w;
      const std::int64_t t0 = cpu_now();
      velorin::capture::vt_output_callback(*pump.tx, platform::VtStatus::ok, 0, &view);
      previous_callback = cpu_now() - t0;
      previous = &samples[i];
      expected += packets[i];
      expected_taken += packets[i];
      const auto deadline = std::chrono::steady_clock::now() + 50ms;
      auto done = [&] {
        // The worker waiting first: the track's lock is then free to look at.
        return drop ? waiting(pump.tid) && taken() >= expected_taken : c.peer.rtp_packets.load() >= expected;
      };
      while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20us);
    }
  }
  std::this_thread::sleep_for(20ms);
  account(cpu_now(pump.worker_clock));
  res.sent = expected - received0;
  res.received = c.peer.rtp_packets.load() - received0;
  res.authentic = c.peer.rtp_authentic.load() - authentic0;
  return res;
}

// Runs a program and waits for it; true when it exits with 0.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// From now on, datagrams from `host` to `viewer` (the same address: both
// directions) leave through the namespace's veth link vl0 with its other end
// (vl1, no address) down: the kernel drops them at vl0's device queue. The
// sockets name vl0 as their interface (GLib sets IP_UNICAST_IF), so the
// route must go through it; the policy rule must come before the local
// table's, which would otherwise deliver them over loopback. Only this
// namespace changes.
std::string drop_at_transmit(const std::string& host, const std::string& viewer) {
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "vl1", "down"},
      {"ip", "neigh", "replace", viewer, "lladdr", "02:00:00:00:00:01", "dev", "vl0", "nud", "permanent"},
      {"ip", "route", "add", "default", "dev", "vl0", "table", "77"},
      {"ip", "rule", "add", "pref", "10", "from", host, "to", viewer, "lookup", "77"},
      {"ip", "rule", "add", "pref", "100", "lookup", "local"},
      {"ip", "rule", "del", "pref", "0"},
  };
  for (const auto& step : steps) {
    if (!run(step)) {
      std::string line;
      for (const auto& a : step) line += a + " ";
      return "failed: " + line;
    }
  }
  return "";
}

bool ipv4(const char* s) {
  in_addr a;
  return s && inet_pton(AF_INET, s, &a) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = std::max(1, bench::arg_int(argc, argv, "reps", 20));
  std::string profile_name = "?";
  std::mutex log_mutex;
  rtc::set_log_handler([&](rtc::LogLevel level, std::string_view, std::string_view msg) {
    std::lock_guard lock(log_mutex);
    if (auto p = msg.find("SRTP profile "); p != std::string_view::npos) profile_name = msg.substr(p + 13);
    if (level >= rtc::LogLevel::Warn) std::fprintf(stderr, "rtc: %.*s\n", int(msg.size()), msg.data());
  });

  const char* sink = "loopback";
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--sink=drop") == 0) sink = "drop";
  const bool drop = std::strcmp(sink, "drop") == 0;
  const char* host_address = "127.0.0.1";
  const char* viewer_address = "127.0.0.1";
  if (drop) {
    host_address = std::getenv("NETNS_A");
    viewer_address = host_address;
    const char* in_netns = std::getenv("VELORIN_IN_NETNS");
    if (!in_netns || std::strcmp(in_netns, "1") != 0 || !ipv4(host_address) || !ipv4(viewer_address)) {
      std::fprintf(stderr,
                   "host_send: --sink=drop changes routing: run it as "
                   "VELORIN_NETNS_ONE_ADDRESS=1 tests/lib/netns.sh %s --sink=drop\n",
                   argv[0]);
      return 1;
    }
  }
  Connection conn(host_address, viewer_address);
  if (auto e = conn.connect(); !e.empty()) {
    std::fprintf(stderr, "host_send: no connection: %s\n", e.c_str());
    return 1;
  }
  if (drop) {
    if (auto e = drop_at_transmit(host_address, viewer_address); !e.empty()) {
      std::fprintf(stderr, "host_send: cannot route the host's packets into a dead link: %s\n", e.c_str());
      return 1;
    }
  }
  Pump pump(conn);
  const int profile = profile_name == "AES128_CM_SHA1_80" ? SRTP_AES128_CM_SHA1_80 : SRTP_AEAD_AES_128_GCM;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("host send path per video frame: sample -> Annex B -> payloader -> SRTP (%s) -> UDP %s\n",
              profile_name.c_str(),
              drop ? "dropped at a dead link's device queue (no receiver work)"
                   : "on 127.0.0.1 (the receiver's kernel side included)");
  std::printf(
      "CPU time per frame (callback thread + session worker), %d frames per case (key every %d) x %d runs; "
      "load average %.2f\n",
      kFrames, kKeyEvery, reps, load[0]);
  std::printf("\n%-22s %9s %7s | %9s %8s %8s | %8s %8s %8s %8s | %10s %8s\n", "case", "bytes", "packets", "host us",
              "callback", "task", "convert", "payload", "srtp", "wire", "encoder us", "host/enc");

  const Case cases[] = {
      {"1080p test card", 1920, 1080, 8'000'000, false},
      {"1080p busy", 1920, 1080, 8'000'000, true},
      {"4K test card", 3840, 2160, 20'000'000, false},
      {"4K busy", 3840, 2160, 20'000'000, true},
  };
  struct Summary {
    const Case* c;
    double host_gop, enc_gop, host_key, host_delta;
  };
  std::vector<Summary> summary;
  bool delivered_all = true;
  const int only = bench::arg_int(argc, argv, "case", -1);  // one case alone (0..3), for profiling
  for (const auto& c : cases) {
    if (only >= 0 && &c != &cases[only]) continue;
    const auto samples = bench::encode({c.width, c.height, c.bps, c.busy, kFrames, kKeyEvery, kFps});
    KeyDelta encoder;
    for (const auto& s : samples) encoder.of(s).add(s.encoder_ns, s.data.size());
    const Stages st = run_stages(samples, profile, reps);
    const PathResult path = run_path(conn, pump, samples, st.packets, reps, drop);
    delivered_all =
        delivered_all && (drop ? path.received == 0 : path.received == path.sent && path.authentic == path.sent);
    auto row = [&](const char* kind, double bytes, double pkts, double host, double cb, double task, double conv,
                   double pay, double srtp, double enc) {
      std::printf("%-16s %-5s %9.0f %7.1f | %9.1f %8.1f %8.1f | %8.1f %8.1f %8.1f %8.1f | %10.0f %8.4f\n", c.name, kind,
                  bytes, pkts, host, cb, task, conv, pay, srtp, host - conv - pay - srtp, enc, host / enc);
    };
    auto per = [](const Tally& t, std::size_t v) { return t.frames ? double(v) / double(t.frames) : 0.0; };
    const auto& hk = path.host.key;
    const auto& hd = path.host.delta;
    row("key", per(hk, hk.bytes), per(hk, hk.packets), hk.us(), path.callback.key.us(), path.task.key.us(),
        st.convert.key.us(), st.payload.key.us(), st.srtp.key.us(), encoder.key.us());
    row("delta", per(hd, hd.bytes), per(hd, hd.packets), hd.us(), path.callback.delta.us(), path.task.delta.us(),
        st.convert.delta.us(), st.payload.delta.us(), st.srtp.delta.us(), encoder.delta.us());
    const double gop_w = 2.0 * kFps;
    row("2s", (per(hk, hk.bytes) + (gop_w - 1) * per(hd, hd.bytes)) / gop_w,
        (per(hk, hk.packets) + (gop_w - 1) * per(hd, hd.packets)) / gop_w, path.host.gop_us(), path.callback.gop_us(),
        path.task.gop_us(), st.convert.gop_us(), st.payload.gop_us(), st.srtp.gop_us(), encoder.gop_us());
    std::printf("%-22s packets sent %llu, received %llu, authenticated %llu\n", "",
                static_cast<unsigned long long>(path.sent), static_cast<unsigned long long>(path.received),
                static_cast<unsigned long long>(path.authentic));
    if (st.libsrtp.key.frames)
      std::printf(
          "%-22s srtp stage against libsrtp alone, same packets, alternating: key %.1f / %.1f us (%.2f), "
          "delta %.1f / %.1f us (%.2f)\n",
          "", st.srtp.key.us(), st.libsrtp.key.us(), st.srtp.key.us() / st.libsrtp.key.us(), st.srtp.delta.us(),
          st.libsrtp.delta.us(), st.srtp.delta.us() / st.libsrtp.delta.us());
    summary.push_back({&c, path.host.gop_us(), encoder.gop_us(), path.host.key.us(), path.host.delta.us()});
  }

  std::printf("\n\"2s\": a key frame every 2 s at %d fps (the encoder's longest key interval).\n", kFps);
  std::printf("%-18s %10s %12s %13s %15s %14s\n", "summary (2s mix)", "host us", "encoder us", "host/encoder",
              "encoder share", "host at 60fps");
  for (const auto& s : summary)
    std::printf("%-18s %10.1f %12.0f %13.4f %14.2f%% %12.2f%% of a core\n", s.c->name, s.host_gop, s.enc_gop,
                s.host_gop / s.enc_gop, 100 * s.enc_gop / (s.enc_gop + s.host_gop), s.host_gop * kFps / 1e4);
  double worst_1080 = 0, worst_1080_key = 0;
  for (const auto& s : summary)
    if (s.c->height == 1080) {
      worst_1080 = std::max(worst_1080, s.host_gop);
      worst_1080_key = std::max(worst_1080_key, s.host_key);
    }
  std::printf("goal: host per 1080p frame < 200 us (1.2%% of a core at 60 fps): %.1f us -> %s\n", worst_1080,
              worst_1080 < 200 ? "met" : "MISSED");
  std::printf("goal: a 1080p key frame <= 150 us of host CPU (its packets leave in batches): largest %.1f us -> %s\n",
              worst_1080_key, worst_1080_key <= 150 ? "met" : "MISSED");
  if (!delivered_all)
    std::printf(drop ? "warning: packets reached the viewer stand-in: the drop route did not hold\n"
                     : "warning: not every packet reached the viewer stand-in intact\n");
  return delivered_all ? 0 : 2;
}
