// The WebRTC layer's threads follow the peer connections: connected to the
// loopback viewer stand-in, the layer runs its GLib loop and the SCTP clock;
// once the last connection has closed both end, and the next connection
// starts them again. usrsctp's iterator, started with the library, stays
// (one, whatever the number of connections), and GLib's worker never starts
// without STUN and TURN servers. And a close() that comes while
// DTLS has just connected leaves no SCTP association open behind it. Runs in
// a private network namespace (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "peer_connection_core.hpp"
#include "peer_test_support.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/testing/loopback_peer.hpp"
#include "sctp_clock.hpp"
#include "sctp_transport.hpp"

namespace {

using namespace std::chrono_literals;

// The threads this process has, by name.
std::map<std::string, int> threads_by_name() {
  std::map<std::string, int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    ++out[name];
  }
  return out;
}

// The layer's threads that live only with peer connections.
const char* const kLayerThreads[] = {"rtc-glib", "rtc-sctp-clock"};

template <typename F>
bool wait_until(F pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

struct Handler : rtc::EventHandler {
  std::mutex m;
  std::condition_variable cv;
  rtc::PeerConnectionState state = rtc::PeerConnectionState::New;
  bool gathered = false;
  void on_connection_state(rtc::PeerConnectionState s) override {
    std::lock_guard lock(m);
    state = s;
    cv.notify_all();
  }
  void on_gathering_state(rtc::GatheringState s) override {
    std::lock_guard lock(m);
    gathered = gathered || s == rtc::GatheringState::Complete;
    cv.notify_all();
  }
  template <typename P>
  bool wait(P pred, std::chrono::milliseconds t = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, t, [&] { return pred(*this); });
  }
};

class PeerConnectionLife : public rtc::test::PeerTest {
 protected:
  // Negotiates pc with the viewer stand-in and starts the handshakes. Fatal
  // failures end the calling test.
  void offer_and_answer(rtc::PeerConnection& pc, Handler& h, rtc::testing::LoopbackPeer& peer) {
    ASSERT_TRUE(pc.add_track({"video", "screen", "velorin", 0x5eed}));
    auto r = pc.set_remote_description({rtc::SessionDescription::Type::Offer, peer.offer()});
    ASSERT_TRUE(r) << r.error().message;
    auto answer = pc.create_answer();
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(pc.set_local_description(*answer));
    ASSERT_TRUE(h.wait([](Handler& x) { return x.gathered; }));
    ASSERT_TRUE(peer.set_answer(pc.local_description()->sdp));
  }
};

TEST_F(PeerConnectionLife, LayerThreadsExistOnlyWhileAPeerConnectionDoes) {
  const int gmain_before = threads_by_name()["gmain"];
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      auto h = std::make_shared<Handler>();
      auto pc = rtc::PeerConnection::create({{}, "127.0.0.1:0"}, rtc::test::h264_table(), h, io.get_executor());
      ASSERT_TRUE(pc) << pc.error().message;
      EXPECT_EQ(threads_by_name()["rtc-glib"], 1) << "the GLib loop runs with the first agent";
      rtc::testing::LoopbackPeer peer;
      offer_and_answer(**pc, *h, peer);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(peer.wait_connected()) << peer.failure();
      ASSERT_TRUE(h->wait([](Handler& x) { return x.state == rtc::PeerConnectionState::Connected; }));
      ASSERT_TRUE(peer.open_channel("ctl", true, std::nullopt)) << "the data channel did not open";
      auto names = threads_by_name();
      for (const char* name : kLayerThreads) EXPECT_EQ(names[name], 1) << name << " while connected";
      EXPECT_EQ(names["SCTP iterator"], 1);
    }
    // Both ends are closed: the loop's and the clock's graces run out.
    std::map<std::string, int> names;
    EXPECT_TRUE(wait_until(
        [&] {
          names = threads_by_name();
          for (const char* name : kLayerThreads)
            if (names[name] != 0) return false;
          return true;
        },
        15s))
        << "left: rtc-glib " << names["rtc-glib"] << ", rtc-sctp-clock " << names["rtc-sctp-clock"];
    EXPECT_FALSE(rtc::detail::glib_loop_running());
    EXPECT_FALSE(rtc::detail::sctp_clock_running());
    EXPECT_LE(names["SCTP iterator"], 1);
    EXPECT_EQ(names["gmain"], gmain_before) << "GLib's worker started without STUN and TURN servers";
  }
}

// close() lands on another thread just after DTLS has connected, while the
// connection is making its SCTP transport: that transport must not stay open
// (it would until the connection object itself goes).
TEST_F(PeerConnectionLife, CloseWhileDtlsConnectsLeavesNoSctpTransportOpen) {
  auto h = std::make_shared<Handler>();
  auto created = rtc::PeerConnection::create({{}, "127.0.0.1:0"}, rtc::test::h264_table(), h, io.get_executor());
  ASSERT_TRUE(created) << created.error().message;
  rtc::PeerConnection* pc = created->get();
  std::atomic<int> hooked{0};
  rtc::detail::set_sctp_start_hook([&] {
    ++hooked;
    std::thread([pc] { pc->close(); }).join();
  });
  struct Unhook {
    ~Unhook() { rtc::detail::set_sctp_start_hook({}); }
  } unhook;
  auto peer = std::make_unique<rtc::testing::LoopbackPeer>();
  offer_and_answer(*pc, *h, *peer);
  if (HasFatalFailure()) return;
  // The closed event is posted to the strand while it is inside the hook, so
  // it comes after the DTLS handler has finished.
  ASSERT_TRUE(h->wait([](Handler& x) { return x.state == rtc::PeerConnectionState::Closed; }));
  EXPECT_EQ(hooked.load(), 1);
  peer.reset();  // the stand-in's own transport closes with it
  EXPECT_EQ(rtc::detail::SctpTransport::open_transports(), 0u)
      << "the SCTP transport made during close() is still open";
  EXPECT_EQ(pc->state(), rtc::PeerConnectionState::Closed);
}

}  // namespace
