// The peer connection's API on a captured Chromium offer: errors, events,
// the answer it writes, tracks before and after the connection, and the
// resources that 200 create-negotiate-close cycles leave behind. Runs in a
// private network namespace (see CMakeLists.txt).
#include "peer_test_support.hpp"
#include "rtc/peer_connection.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Reads a captured SDP file from the RTC_FIXTURES directory whole and in binary mode, so CRLF line
// ends stay as written. A missing file gives an empty string rather than an error.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(RTC_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using rtc::test::h264_table;

// Logs each connection and gathering state as "state:x" or "gathering:x" in arrival order. The
// mutex guards events because callbacks arrive on the fixture's io thread while the test thread
// waits.
struct Recorder : rtc::EventHandler {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  void push(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  void on_connection_state(rtc::PeerConnectionState s) override { push("state:" + std::string(rtc::to_string(s))); }
  void on_gathering_state(rtc::GatheringState s) override { push("gathering:" + std::string(rtc::to_string(s))); }
  // True as soon as e is in the log at all, including before the call, so waiting for an event
  // that has already happened returns at once. False after t.
  bool wait_for(const std::string& e, std::chrono::milliseconds t = 5s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, t, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
};

class PeerConnectionTest : public rtc::test::PeerTest {
 protected:
  // Every connection in these tests uses the shared H.264 table and the fixture's executor. The
  // configuration defaults to an empty one.
  rtc::Result<std::unique_ptr<rtc::PeerConnection>> make(std::shared_ptr<rtc::EventHandler> h,
                                                         rtc::Configuration c = {}) {
    return rtc::PeerConnection::create(c, h264_table(), std::move(h), io.get_executor());
  }
};

// Each malformed listen address must fail creation with a message naming the listening address:
// not host:port, a port above 65535, and an IPv6 address without brackets.
TEST_F(PeerConnectionTest, CreationErrorsCarryTheirCause) {
  struct Case {
    rtc::Configuration config;
    const char* text;
  } cases[] = {
      {{{}, "nonsense"}, "listening address"},
      {{{}, "0.0.0.0:99999"}, "listening address"},
      {{{}, "::1:5000"}, "listening address"},
  };
  for (const auto& c : cases) {
    auto pc = make(std::make_shared<Recorder>(), c.config);
    ASSERT_FALSE(pc) << c.config.listen_address;
    EXPECT_NE(pc.error().message.find(c.text), std::string::npos)
        << c.config.listen_address << ": " << pc.error().message;
  }
}

TEST_F(PeerConnectionTest, AServerEntryThatCannotBeUsedIsLeftOut) {
  // A bad STUN or TURN entry costs that entry only, never the session.
  for (const char* url : {"http://example", "turn:10.77.0.2:0", "turns:10.77.0.2?transport=udp",
                          "stun:10.77.0.2?transport=tcp"}) {
    // The configuration is {servers, listen address}, and each server is {URLs, username,
    // credential}. Port 0 lets the kernel pick.
    rtc::Configuration config{{{{url}, "u", "p"}}, "0.0.0.0:0"};
    auto pc = make(std::make_shared<Recorder>(), config);
    ASSERT_TRUE(pc) << url << ": " << pc.error().message;
    (*pc)->close();
  }
}

// Answers Chromium's plain offer and waits until the answer's candidates are
// all gathered.
void answer_plain_offer(rtc::PeerConnection& pc, Recorder& rec) {
  // An ASSERT in a void helper only returns from the helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_TRUE(pc.set_remote_description({rtc::SessionDescription::Type::Offer, fixture("chromium_offer_plain.sdp")}));
  auto answer = pc.create_answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(pc.set_local_description(*answer));
  ASSERT_TRUE(rec.wait_for("gathering:complete"));
}

// A UDP socket bound to a port the kernel picks; the port comes back as text.
// Returns -1 when the socket cannot be made or bound.
int bound_udp_socket(std::string& port) {
  // A zeroed sockaddr_in means any address and port 0, so the kernel picks a free port.
  // getsockname reads it back in network byte order, hence ntohs.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = std::to_string(ntohs(a.sin_port));
  return s;
}

// While a plain socket holds the port, creation must fail with a bind error naming it. Once that
// socket closes, the same fixed port must work and appear in a host candidate of the answer.
TEST_F(PeerConnectionTest, FixedPortInUseFailsAndFreePortIsUsed) {
  std::string port;
  int s = bound_udp_socket(port);
  ASSERT_GE(s, 0);
  auto busy = make(std::make_shared<Recorder>(), {{}, "0.0.0.0:" + port});
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message.find("cannot bind UDP port " + port), std::string::npos) << busy.error().message;
  close(s);

  auto rec = std::make_shared<Recorder>();
  auto pc = make(rec, {{}, "0.0.0.0:" + port});
  ASSERT_TRUE(pc) << pc.error().message;
  ASSERT_NO_FATAL_FAILURE(answer_plain_offer(**pc, *rec));
  auto local = (*pc)->local_description();
  ASSERT_TRUE(local);
  // In a candidate line the port comes right before "typ host". The leading space keeps port 5000
  // from matching 15000.
  EXPECT_NE(local->sdp.find(" " + port + " typ host"), std::string::npos) << local->sdp;
}

// Borrows a port from the kernel and frees it again, so it is most likely still free when used.
std::string free_udp_port() {
  std::string port;
  int s = bound_udp_socket(port);
  EXPECT_GE(s, 0);
  close(s);
  return port;
}

// Probes the port by binding it on all addresses. The bind fails while any socket, such as a
// gatherer's, still holds it.
bool udp_port_free(const std::string& port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(port)));
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

TEST_F(PeerConnectionTest, GatheringStartedEarlyIsTakenOverOrReplaced) {
  // The gatherer's fixed port shows which socket the answer's candidates
  // came from. Same configuration: taken over. Another one: closed (its port
  // is free again) and gathering starts anew under the new configuration.
  struct Case {
    const char* name;
    bool same;
  } cases[] = {{"same configuration", true}, {"another configuration", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With same, both configurations name one port, so the connection can take the early gatherer
    // over. Otherwise a second port makes the configurations differ.
    std::string early_port = free_udp_port(), own_port = c.same ? early_port : free_udp_port();
    auto early = rtc::IceGatherer::start({{}, "0.0.0.0:" + early_port});
    ASSERT_TRUE(early) << early.error().message;
    EXPECT_FALSE(udp_port_free(early_port)) << "the gatherer holds its port";
    auto rec = std::make_shared<Recorder>();
    auto pc = rtc::PeerConnection::create({{}, "0.0.0.0:" + own_port}, h264_table(), rec, io.get_executor(),
                                          std::move(*early));
    ASSERT_TRUE(pc) << pc.error().message;
    // Taken over, the port stays held. Replaced, create has already closed the gatherer, so its
    // port is free before any negotiation.
    EXPECT_EQ(udp_port_free(early_port), !c.same);
    ASSERT_NO_FATAL_FAILURE(answer_plain_offer(**pc, *rec));
    {
      // The io thread may still push events, so the vector is searched under the recorder's lock.
      std::lock_guard lock(rec->m);
      auto at = [&](const char* e) { return std::find(rec->events.begin(), rec->events.end(), e); };
      // A missing event maps to end(), so if "gathering" was never reported this comparison fails.
      EXPECT_LT(at("gathering:gathering"), at("gathering:complete")) << "reported in their order";
    }
    auto local = (*pc)->local_description();
    ASSERT_TRUE(local);
    EXPECT_NE(local->sdp.find(" " + own_port + " typ host"), std::string::npos) << local->sdp;
    EXPECT_NE(local->sdp.find("a=end-of-candidates"), std::string::npos);
    (*pc)->close();
    // Closing the connection releases its own port at once.
    EXPECT_TRUE(udp_port_free(own_port));
  }
  // An unused gatherer lets its port go when dropped.
  std::string port = free_udp_port();
  auto unused = rtc::IceGatherer::start({{}, "0.0.0.0:" + port});
  ASSERT_TRUE(unused);
  EXPECT_FALSE(udp_port_free(port));
  // Dropping the gatherer through reset() must release its port without any close call.
  unused->reset();
  EXPECT_TRUE(udp_port_free(port));
}

// Walks one connection through its API in order: the refusals before an offer, the track rules,
// SDP errors, a single remote offer, and then the answer with its events.
TEST_F(PeerConnectionTest, NegotiatesAnOfferAndReportsEvents) {
  auto rec = std::make_shared<Recorder>();
  auto pc = make(rec);
  ASSERT_TRUE(pc) << pc.error().message;
  auto& p = *pc;
  // No answer and no local description exist before a remote offer is set.
  EXPECT_FALSE(p->create_answer());
  EXPECT_FALSE(p->local_description());
  auto sender = p->add_track({"video", "screen", "velorin", 0x5eed1234});
  ASSERT_TRUE(sender);
  EXPECT_TRUE((*sender)->parameters().codecs.empty());
  // An SSRC may be used by only one track per connection, and "data" is not a kind add_track
  // accepts.
  EXPECT_FALSE(p->add_track({"video", "other", "velorin", 0x5eed1234})) << "SSRC taken";
  EXPECT_FALSE(p->add_track({"data", "x", "velorin", 7}));

  auto bad = p->set_remote_description({rtc::SessionDescription::Type::Offer, "v=0\r\nm=video 9\r\n"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("SDP"), std::string::npos);
  ASSERT_TRUE(p->set_remote_description({rtc::SessionDescription::Type::Offer, fixture("chromium_offer_mdns.sdp")}));
  // A second offer on the same connection is refused.
  EXPECT_FALSE(p->set_remote_description({rtc::SessionDescription::Type::Offer, fixture("chromium_offer_mdns.sdp")}));
  auto answer = p->create_answer();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(p->local_description()) << "not before set_local_description";
  ASSERT_TRUE(p->set_local_description(*answer));
  ASSERT_TRUE(rec->wait_for("gathering:complete"));
  EXPECT_TRUE(rec->wait_for("state:connecting"));
  auto local = p->local_description();
  ASSERT_TRUE(local);
  // With the passive DTLS role, the offering side starts the handshake.
  EXPECT_NE(local->sdp.find("a=setup:passive"), std::string::npos);
  EXPECT_NE(local->sdp.find("typ host"), std::string::npos);
  EXPECT_NE(local->sdp.find("10.77.0."), std::string::npos) << "host candidates on the namespace's interfaces";
  EXPECT_EQ(local->sdp.find("127.0.0.1 "), std::string::npos) << "no loopback candidate";
  EXPECT_NE(local->sdp.find("a=end-of-candidates"), std::string::npos);
  auto params = (*sender)->parameters();
  ASSERT_FALSE(params.codecs.empty());
  // After negotiation the sender's payload type is 108, not the 102 registered in the table.
  EXPECT_EQ(params.codecs.front().payload_type, 108);

  // Before the connection: packets are dropped quietly; junk is refused.
  auto track = (*sender)->track();
  std::vector<uint8_t> rtp{0x80, 108, 0, 1, 0, 0, 0, 0, 0x5e, 0xed, 0x12, 0x34, 1, 2, 3};
  EXPECT_TRUE(track->write_rtp(rtp));
  // Refused: three bytes are too short for an RTP header, and 1600 bytes exceed what the track
  // takes.
  EXPECT_FALSE(track->write_rtp(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(track->write_rtp(std::vector<uint8_t>(1600, 0x80)));

  p->close();
  EXPECT_TRUE(rec->wait_for("state:closed"));
  EXPECT_EQ(p->state(), rtc::PeerConnectionState::Closed);
  // After close, write_rtp no longer drops quietly but returns an error that mentions "closed".
  auto after = track->write_rtp(rtp);
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message.find("closed"), std::string::npos);
  p->close();  // idempotent
}

// Counts directory entries. Under /proc/self/fd and /proc/self/task these are the process's open
// descriptors and threads.
size_t count_entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// 200 create-negotiate-close cycles: no file descriptor and no thread may
// be left behind (memory is checked by LeakSanitizer in the sanitizer build).
TEST_F(PeerConnectionTest, ManyCyclesLeaveNoResourcesBehind) {
  std::string offer = fixture("chromium_offer_plain.sdp");
  auto cycle = [&] {
    auto rec = std::make_shared<Recorder>();
    auto pc = make(rec);
    ASSERT_TRUE(pc) << pc.error().message;
    ASSERT_TRUE((*pc)->add_track({"video", "screen", "velorin", 1}));
    ASSERT_TRUE((*pc)->add_track({"audio", "sound", "velorin", 2}));
    ASSERT_TRUE((*pc)->set_remote_description({rtc::SessionDescription::Type::Offer, offer}));
    auto answer = (*pc)->create_answer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE((*pc)->set_local_description(*answer));
    ASSERT_TRUE(rec->wait_for("gathering:complete"));
    ASSERT_TRUE((*pc)->local_description());
    pc->reset();  // dropping the handle closes
    ASSERT_TRUE(rec->wait_for("state:closed"));
  };
  for (int i = 0; i < 3; ++i) cycle();  // the library's threads start once
  // The pause lets threads winding down from the warm-up cycles exit before the baseline is taken.
  std::this_thread::sleep_for(200ms);
  size_t fds = count_entries("/proc/self/fd"), threads = count_entries("/proc/self/task");
  for (int i = 0; i < 200; ++i) {
    cycle();
    // A failed ASSERT inside cycle only leaves the lambda, so the loop checks HasFatalFailure to
    // stop at the first failing cycle.
    if (HasFatalFailure()) return;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  // Descriptors must match the baseline exactly. Threads may only stay at or below it.
  EXPECT_LE(count_entries("/proc/self/task"), threads);
}

}  // namespace
