// The media send path on a recorded 1080p H.264 stream: payloader, RTP
// header, SRTP and a UDP send to a local receiver, beside a plain UDP send of
// the same packets without SRTP. Reported per core (CPU time of the sending
// thread): Mbit/s of RTP payload and header, and time per packet.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media_path.hpp"
#include "rtc/h264_payloader.hpp"
#include "rtc/rtp.hpp"
#include "srtp_session.hpp"
#include "udp_batch.hpp"

namespace {

using Unit = std::vector<uint8_t>;

// 10 s of 1080p30 from ffmpeg's test source, recorded once per machine.
const std::vector<Unit>& stream() {
  static std::vector<Unit> units = [] {
    auto path = std::filesystem::temp_directory_path() / "rtc_bench_1080p_v1.h264";
    if (!std::filesystem::exists(path)) {
      std::string cmd =
          "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 300 "
          "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -bf 0 -g 60 -b:v 8M -x264-params aud=1 "
          "-preset veryfast -f h264 " +
          path.string() + ".tmp && mv " + path.string() + ".tmp " + path.string();
      if (std::system(cmd.c_str()) != 0) std::abort();
    }
    std::ifstream in(path, std::ios::binary);
    Unit d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Unit> out;
    size_t start = 0;
    for (size_t i = 0; i + 4 < d.size(); ++i) {
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1 && (d[i + 4] & 0x1f) == 9 && i > start) {
        out.emplace_back(d.begin() + start, d.begin() + i);
        start = i;
      }
    }
    out.emplace_back(d.begin() + start, d.end());
    return out;
  }();
  return units;
}

// A local UDP receiver drained by its own thread.
struct Receiver {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  std::atomic<bool> stop{false};
  std::thread thread;
  Receiver() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread = std::thread([this] {
      char buf[2048];
      while (!stop) (void)recv(fd, buf, sizeof buf, 0);
    });
  }
  ~Receiver() {
    stop = true;
    thread.join();
    close(fd);
  }
};

struct Sender {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in& to;
  explicit Sender(const sockaddr_in& a) : to(a) { connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to); }
  ~Sender() { close(fd); }
  bool send(std::span<const uint8_t> d) const { return ::send(fd, d.data(), d.size(), 0) >= 0; }
};

// Cuts every access unit into RTP packets and hands each to `out`.
template <typename Out>
void run_stream(benchmark::State& state, Out&& out) {
  const auto& units = stream();
  uint64_t bytes = 0, packets = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  std::vector<uint8_t> pkt;
  for (auto _ : state) {
    rtc::H264Payloader payloader(1200);
    for (const auto& unit : units) {
      auto payloads = payloader.payload(unit);
      for (size_t k = 0; k < payloads->size(); ++k) {
        const auto& p = (*payloads)[k];
        bool marker = k + 1 == payloads->size();
        pkt.resize(rtc::kRtpHeaderSize);
        rtc::write_rtp_header(pkt, {marker, 102, seq++, ts, 0x5eed1234});
        pkt.insert(pkt.end(), p.begin(), p.end());
        out(pkt);
        bytes += pkt.size();
        ++packets;
      }
      ts += 3000;
    }
  }
  // Per core: rates are taken over the sending thread's CPU time.
  state.counters["bits/s"] = benchmark::Counter(double(bytes) * 8, benchmark::Counter::kIsRate);
  state.counters["s/packet"] =
      benchmark::Counter(double(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlainUdp(benchmark::State& state) {
  Receiver rx;
  Sender tx(rx.addr);
  run_stream(state, [&](const std::vector<uint8_t>& p) { tx.send(p); });
}

std::vector<uint8_t> random_key(size_t n) {
  std::vector<uint8_t> k(n);
  RAND_bytes(k.data(), int(n));
  return k;
}

void BM_SrtpUdp(benchmark::State& state) {
  int profile = int(state.range(0));
  Receiver rx;
  Sender tx(rx.addr);
  auto srtp = rtc::detail::SrtpSession::create(profile, random_key(profile == SRTP_AEAD_AES_128_GCM ? 28 : 30),
                                               rtc::detail::SrtpSession::Direction::Outbound);
  std::vector<uint8_t> buf(1500 + rtc::detail::kSrtpMaxTrailer);
  run_stream(state, [&](const std::vector<uint8_t>& p) {
    std::copy(p.begin(), p.end(), buf.begin());
    auto n = (*srtp)->protect_rtp(buf.data(), p.size());
    tx.send({buf.data(), *n});
  });
}

// The library's own track: history for NACK, counters for sender reports,
// SRTP under its lock, then the datagram (here a UDP socket stands in for
// the ICE agent's selected pair).
void BM_TrackUdp(benchmark::State& state) {
  Receiver rx;
  Sender tx(rx.addr);
  auto path = std::make_shared<rtc::detail::SendPath>([&](std::span<const uint8_t> d) { return tx.send(d); },
                                                      [&](std::span<const std::span<const uint8_t>> ds) {
                                                        for (auto d : ds) tx.send(d);
                                                      });
  path->set_srtp(std::move(*rtc::detail::SrtpSession::create(SRTP_AEAD_AES_128_GCM, random_key(28),
                                                             rtc::detail::SrtpSession::Direction::Outbound)));
  rtc::detail::TrackImpl track({"video", "screen", "velorin", 0x5eed1234}, path);
  const rtc::Codec h264{"video/H264", 102, 90000};
  track.set_active(true, &h264);
  run_stream(state, [&](const std::vector<uint8_t>& p) { (void)track.write_rtp(p); });
}

// The same track taking whole access units (write_frame): it cuts them and
// writes the headers itself, and each frame's packets leave in one batch
// through the sender the ICE layer uses on a plain UDP pair (runs of equal
// sizes as one segmented send, all in one sendmmsg).
void BM_TrackFramesUdp(benchmark::State& state) {
  Receiver rx;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage to{};
  std::memcpy(&to, &rx.addr, sizeof rx.addr);
  rtc::detail::UdpBatchSender batch(fd, to, sizeof(sockaddr_in));
  if (state.range(0) == 0) batch.disable_segmentation();
  Sender tx(rx.addr);
  auto path =
      std::make_shared<rtc::detail::SendPath>([&](std::span<const uint8_t> d) { return tx.send(d); },
                                              [&](std::span<const std::span<const uint8_t>> ds) { batch.send(ds); });
  path->set_srtp(std::move(*rtc::detail::SrtpSession::create(SRTP_AEAD_AES_128_GCM, random_key(28),
                                                             rtc::detail::SrtpSession::Direction::Outbound)));
  rtc::detail::TrackImpl track({"video", "screen", "velorin", 0x5eed1234}, path);
  const rtc::Codec h264{"video/H264", 102, 90000};
  track.set_active(true, &h264);
  const auto& units = stream();
  rtc::H264Payloader counter(1200);
  uint64_t bytes = 0, packets = 0;
  for (const auto& unit : units) {
    auto payloads = counter.payload(unit);
    for (const auto& p : *payloads) bytes += p.size() + 12;
    packets += payloads->size();
  }
  uint64_t runs = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    for (const auto& unit : units) {
      (void)track.write_frame({unit, ts});
      ts += 3000;
    }
    ++runs;
  }
  state.counters["bits/s"] = benchmark::Counter(double(bytes * runs) * 8, benchmark::Counter::kIsRate);
  state.counters["s/packet"] =
      benchmark::Counter(double(packets * runs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["segmentation"] = batch.segmentation();
}

}  // namespace

BENCHMARK(BM_PlainUdp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SrtpUdp)->Arg(SRTP_AEAD_AES_128_GCM)->Arg(SRTP_AES128_CM_SHA1_80)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackUdp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackFramesUdp)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
