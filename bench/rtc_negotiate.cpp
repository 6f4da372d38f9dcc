// Time from a browser's offer to our complete answer: create the peer
// connection, add the track, take the offer, answer, set it, wait for
// gathering and read the description; then close. Listens on loopback only
// and answers an offer whose candidates are mDNS names, so no packet leaves.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "rtc/peer_connection.hpp"

namespace {

struct Gathered : rtc::EventHandler {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void on_gathering_state(rtc::GatheringState s) override {
    std::lock_guard lock(m);
    done = done || s == rtc::GatheringState::Complete;
    cv.notify_all();
  }
};

void BM_OfferToAnswer(benchmark::State& state) {
  std::ifstream in(std::string(VELORIN_SOURCE_DIR) + "/tests/rtc/fixtures/chromium_offer_mdns.sdp");
  std::stringstream offer;
  offer << in.rdbuf();
  rtc::CodecTable codecs;
  (void)codecs.register_codec({"video/H264", 102, 90000, 0,
                               "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                               {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}});
  (void)codecs.register_default_features();
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  for (auto _ : state) {
    auto handler = std::make_shared<Gathered>();
    auto pc = rtc::PeerConnection::create({{}, "127.0.0.1:0"}, codecs, handler, io.get_executor());
    (void)(*pc)->add_track({"video", "screen", "velorin", 0x5eed1234});
    (void)(*pc)->set_remote_description({rtc::SessionDescription::Type::Offer, offer.str()});
    auto answer = (*pc)->create_answer();
    (void)(*pc)->set_local_description(*answer);
    {
      std::unique_lock lock(handler->m);
      handler->cv.wait_for(lock, std::chrono::seconds(3), [&] { return handler->done; });
    }
    benchmark::DoNotOptimize((*pc)->local_description());
    state.PauseTiming();
    pc->reset();
    state.ResumeTiming();
  }
  guard.reset();
  thread.join();
}

}  // namespace

BENCHMARK(BM_OfferToAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
