// The strict readers (parse and build the record) against a plain Boost.JSON
// document parse of the same texts, in one run. The "allocs" counter is heap
// allocations per message. On a shared machine compare medians of
//   wire_bench --benchmark_repetitions=20 --benchmark_enable_random_interleaving=true
//              --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <new>
#include <string>

#include "wire/client_msg.hpp"
#include "wire/input_msg.hpp"
#include "wire/relay_msg.hpp"
#include "wire/server_msg.hpp"

namespace {

// Bumped once by every call to the replacement operator new below, so a difference between two
// reads is the number of heap allocations in between. Relaxed order is enough, since only the
// totals are read.
std::atomic<std::size_t> g_allocs{0};

}  // namespace

// Replaces the global operator new so that each allocation is counted. A zero-byte request is
// passed to malloc as 1 byte, so it still gets its own non-null pointer. A failed malloc throws
// bad_alloc, as the standard operator does.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// GCC cannot see that these pair with the replacement above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form must also go to free, because every block here came from malloc.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace velorin::wire;

// A browser offer of about 5 KB: audio, video with the usual codec list, and
// the data channel, with host and server-reflexive candidates.
std::string offer_sdp() {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1 2\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n";
  // The three media sections in BUNDLE order. The loop index becomes each section's a=mid (0, 1,
  // 2), which matches "a=group:BUNDLE 0 1 2".
  const char* media[] = {"audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126",
                         "video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125",
                         "application 9 UDP/DTLS/SCTP webrtc-datachannel"};
  for (int m = 0; m < 3; ++m) {
    sdp += "m=";
    sdp += media[m];
    sdp +=
        "\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:Hk3Q\r\na=ice-pwd:V5pQ2mZp7lB1k9sX0aT3yR8w\r\na=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 "
        "4B:1E:9C:55:02:7A:AB:31:C8:DE:11:73:90:2F:6E:44:05:B9:CC:18:7D:E2:61:A0:3F:58:94:0B:D6:27:8E:13\r\n"
        "a=setup:actpass\r\n";
    sdp += "a=mid:" + std::to_string(m) + "\r\n";
    if (m == 1) {
      // Only video lists codecs: 10 payload types, each with an rtpmap and five rtcp-fb lines.
      // Every type but 96, which is VP8, is H264 and also gets an fmtp line.
      for (int pt : {96, 97, 102, 103, 104, 105, 106, 107, 108, 109}) {
        const std::string p = std::to_string(pt);
        sdp += "a=rtpmap:" + p + (pt == 96 ? " VP8/90000\r\n" : " H264/90000\r\n");
        sdp += "a=rtcp-fb:" + p + " goog-remb\r\na=rtcp-fb:" + p + " transport-cc\r\na=rtcp-fb:" + p +
               " ccm fir\r\na=rtcp-fb:" + p + " nack\r\na=rtcp-fb:" + p + " nack pli\r\n";
        if (pt != 96) {
          sdp += "a=fmtp:" + p + " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
        }
      }
    }
    if (m == 0) sdp += "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";
    sdp += "a=candidate:1467250027 1 udp 2122260223 192.168.1.20 50123 typ host generation 0\r\n";
    sdp += "a=candidate:842163049 1 udp 1686052607 203.0.113.7 50123 typ srflx raddr 192.168.1.20 rport 50123\r\n";
  }
  return sdp;
}

struct Texts {
  std::string move = R"({"t":"m","x":0.4183,"y":0.7306})";
  std::string key = R"({"t":"key","k":"c","mods":["cmd"]})";
  std::string offer;
  std::string relay_offer;
  Texts() {
    // The client's offer text; the relay frame carries it as its "data".
    std::string sdp = offer_sdp();
    offer = R"({"type":"offer","sdp":)";
    // The Answer writer JSON-escapes the SDP. find(":\"v=") lands where the quoted value starts,
    // because the SDP opens with "v=0", and +1 keeps the opening quote. This relies on the SDP
    // being the writer's last field, so the substring ends with the value and one closing brace.
    std::string quoted = encode_server_msg(server_msg::Answer{sdp});  // borrows the writer's escaping
    offer += quoted.substr(quoted.find(":\"v=") + 1);
    // Drops the writer's closing brace, leaving just the quoted SDP before '}' closes this object.
    offer.pop_back();
    offer += '}';
    relay_offer = encode_to_server(to_server::Msg{7, offer});
  }
};

// A function-local static, so the texts are built on the first call, before any timed loop, and
// shared by all benchmarks.
const Texts& texts() {
  static const Texts t;
  return t;
}

template <class Parse>
void run(benchmark::State& state, const std::string& text, Parse parse) {
  // The snapshot is taken after the texts exist, so their construction is not counted.
  // kAvgIterations divides the difference by the iteration count to give allocations per message.
  const std::size_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = parse(text);
    // Keeps the compiler from dropping the parse whose result is otherwise unused.
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Aborting on refusal stops a reader that rejects its text from looking fast by failing early.
auto strict_input = [](const std::string& s) {
  auto r = parse_input_msg(s);
  if (!r) std::abort();
  return r;
};
auto strict_client = [](const std::string& s) {
  auto r = parse_client_msg(s);
  if (!r) std::abort();
  return r;
};
auto strict_relay = [](const std::string& s) {
  auto r = parse_from_server(s);
  if (!r) std::abort();
  return r;
};
// The baseline only builds a generic JSON value; no record is made from it.
auto dom = [](const std::string& s) { return boost::json::parse(s); };

void BM_Move_Strict(benchmark::State& s) { run(s, texts().move, strict_input); }
void BM_Move_Dom(benchmark::State& s) { run(s, texts().move, dom); }
void BM_Key_Strict(benchmark::State& s) { run(s, texts().key, strict_input); }
void BM_Key_Dom(benchmark::State& s) { run(s, texts().key, dom); }
void BM_Offer5K_Strict(benchmark::State& s) { run(s, texts().offer, strict_client); }
void BM_Offer5K_Dom(benchmark::State& s) { run(s, texts().offer, dom); }
void BM_RelayOffer_Strict(benchmark::State& s) { run(s, texts().relay_offer, strict_relay); }
void BM_RelayOffer_Dom(benchmark::State& s) { run(s, texts().relay_offer, dom); }

BENCHMARK(BM_Move_Strict);
BENCHMARK(BM_Move_Dom);
BENCHMARK(BM_Key_Strict);
BENCHMARK(BM_Key_Dom);
BENCHMARK(BM_Offer5K_Strict);
BENCHMARK(BM_Offer5K_Dom);
BENCHMARK(BM_RelayOffer_Strict);
BENCHMARK(BM_RelayOffer_Dom);

}  // namespace

BENCHMARK_MAIN();
