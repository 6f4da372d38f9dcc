// DTLS, SRTP and SCTP data channels between two of our own endpoints in one
// process, over an in-memory datagram link.
#include <gtest/gtest.h>
#include <openssl/srtp.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "certificate.hpp"
#include "dtls_transport.hpp"
#include "sctp_clock.hpp"
#include "sctp_transport.hpp"
#include "srtp_session.hpp"

namespace {

using namespace rtc::detail;
using namespace std::chrono_literals;

template <typename F>
bool wait_until(F pred, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Two endpoints wired back to back. Datagrams cross through the io_context,
// whose one thread stands in for each peer connection's strand.
struct Pair {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::mutex m;
  std::unique_ptr<DtlsTransport> a, b;
  std::shared_ptr<SctpTransport> sa, sb;
  bool a_up = false, b_up = false;
  std::string a_failed, b_failed;
  int drop_from_a = 0;  // datagrams of a that the link loses
  std::vector<std::shared_ptr<rtc::DataChannel>> b_channels;

  void make(std::string fingerprint_seen_by_b = "") {
    std::string fp = (*process_certificate())->fingerprint;
    DtlsTransport::Callbacks ca, cb;
    ca.send = [this](std::span<const uint8_t> d) {
      {
        std::lock_guard lock(m);
        if (drop_from_a > 0) {
          --drop_from_a;
          return;
        }
      }
      deliver(b.get(), d);
    };
    cb.send = [this](std::span<const uint8_t> d) { deliver(a.get(), d); };
    ca.on_connected = [this] { set(a_up); };
    cb.on_connected = [this] { set(b_up); };
    ca.on_failed = [this](const std::string& e) { set_text(a_failed, e); };
    cb.on_failed = [this](const std::string& e) { set_text(b_failed, e); };
    ca.on_application_data = [this](std::span<const uint8_t> d) {
      if (sa) sa->handle_packet(d);
    };
    cb.on_application_data = [this](std::span<const uint8_t> d) {
      if (sb) sb->handle_packet(d);
    };
    a = std::move(*DtlsTransport::create(DtlsTransport::Role::Client, fp, ca));
    b = std::move(*DtlsTransport::create(DtlsTransport::Role::Server,
                                         fingerprint_seen_by_b.empty() ? fp : fingerprint_seen_by_b, cb));
  }
  void deliver(DtlsTransport* to, std::span<const uint8_t> d) {
    boost::asio::post(io, [to, data = std::vector<uint8_t>(d.begin(), d.end())] { to->handle_datagram(data); });
  }
  void set(bool& flag) {
    std::lock_guard lock(m);
    flag = true;
  }
  void set_text(std::string& s, const std::string& v) {
    std::lock_guard lock(m);
    s = v;
  }
  bool both_up() {
    std::lock_guard lock(m);
    return a_up && b_up;
  }
  void start_sctp() {
    auto post = [this](std::function<void()> f) { boost::asio::post(io, std::move(f)); };
    SctpTransport::Callbacks ca{[this](std::span<const uint8_t> d) { (void)a->send_application(d); }, post, {}};
    SctpTransport::Callbacks cb{[this](std::span<const uint8_t> d) { (void)b->send_application(d); }, post,
                                [this](std::shared_ptr<rtc::DataChannel> ch) {
                                  std::lock_guard lock(m);
                                  b_channels.push_back(ch);
                                }};
    auto b_side = *SctpTransport::create(5000, 5000, false, 262144, cb);
    auto a_side = *SctpTransport::create(5000, 5000, true, 262144, ca);
    // Installed on the io thread, which reads them for every datagram.
    std::promise<void> done;
    boost::asio::post(io, [&] {
      sb = b_side;
      sa = a_side;
      done.set_value();
    });
    done.get_future().wait();
  }
  ~Pair() {
    if (sa) sa->close();
    if (sb) sb->close();
    guard.reset();
    io.stop();
    thread.join();
  }
};

TEST(Dtls, HandshakeExportsMatchingSrtpKeys) {
  Pair p;
  p.make();
  p.a->start();
  ASSERT_TRUE(wait_until([&] { return p.both_up(); })) << p.a_failed << p.b_failed;
  auto ka = p.a->srtp_keys(), kb = p.b->srtp_keys();
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->profile, SRTP_AEAD_AES_128_GCM);
  EXPECT_EQ(ka->local, kb->remote);
  EXPECT_EQ(ka->remote, kb->local);
  EXPECT_NE(ka->local, ka->remote);

  // What one side protects, the other side unprotects; a flipped bit fails.
  auto out = SrtpSession::create(ka->profile, ka->local, SrtpSession::Direction::Outbound);
  auto in = SrtpSession::create(kb->profile, kb->remote, SrtpSession::Direction::Inbound);
  ASSERT_TRUE(out && in);
  std::vector<uint8_t> rtp{0x80, 102, 0, 1, 0, 0, 0, 9, 0x12, 0x34, 0x56, 0x78, 'h', 'e', 'l', 'l', 'o'};
  std::vector<uint8_t> buf(rtp.size() + kSrtpMaxTrailer);
  std::copy(rtp.begin(), rtp.end(), buf.begin());
  auto n = (*out)->protect_rtp(buf.data(), rtp.size());
  ASSERT_TRUE(n);
  EXPECT_GT(*n, rtp.size());
  auto tampered = buf;
  tampered[14] ^= 1;
  EXPECT_FALSE((*in)->unprotect_rtp(tampered.data(), *n));
  auto m = (*in)->unprotect_rtp(buf.data(), *n);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *m), rtp);
  // A retransmission (the same packet again, as NACK answers do) still goes out.
  std::copy(rtp.begin(), rtp.end(), buf.begin());
  EXPECT_TRUE((*out)->protect_rtp(buf.data(), rtp.size()));
}

TEST(Dtls, WrongFingerprintFails) {
  Pair p;
  p.make("00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
  p.a->start();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(p.m);
    return !p.b_failed.empty();
  }));
  EXPECT_NE(p.b_failed.find("fingerprint"), std::string::npos);
  EXPECT_FALSE(p.b->connected());
  EXPECT_FALSE(p.b->send_application(std::vector<uint8_t>{1, 2, 3}));
}

TEST(Dtls, LostFlightIsRetransmittedOnTimeout) {
  Pair p;
  p.drop_from_a = 1;  // the ClientHello is lost
  p.make();
  p.a->start();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(p.both_up());
  auto t = p.a->timeout();
  ASSERT_TRUE(t);
  EXPECT_LE(*t, 1000ms);
  std::this_thread::sleep_for(*t + 10ms);
  boost::asio::post(p.io, [&] { p.a->handle_timeout(); });
  ASSERT_TRUE(wait_until([&] { return p.both_up(); })) << p.a_failed << p.b_failed;
}

TEST(Dtls, GarbageDatagramsAreDropped) {
  Pair p;
  p.make();
  p.a->start();
  ASSERT_TRUE(wait_until([&] { return p.both_up(); }));
  std::vector<std::vector<uint8_t>> junk{{23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0x40, 1},  // truncated record
                                         {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0},     // bad MAC
                                         {22, 0xfe, 0xff},
                                         std::vector<uint8_t>(1300, 0x17)};
  for (auto& j : junk) p.deliver(p.b.get(), j);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(p.b->connected());
  EXPECT_TRUE(p.a->connected());
}

TEST(Sctp, DataChannelsOpenCarryMessagesAndClose) {
  Pair p;
  p.make();
  p.a->start();
  ASSERT_TRUE(wait_until([&] { return p.both_up(); }));
  p.start_sctp();
  // The open message may race the association set-up: retry until it goes.
  std::shared_ptr<rtc::DataChannel> ctl, mv;
  ASSERT_TRUE(wait_until([&] {
    auto c = p.sa->open_channel("ctl", true, std::nullopt);
    if (c) ctl = *c;
    return bool(c);
  }));
  auto m = p.sa->open_channel("mv", false, 0);
  ASSERT_TRUE(m);
  mv = *m;
  EXPECT_EQ(ctl->stream_id() % 2, 0) << "the DTLS client opens even streams";
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(p.m);
    return p.b_channels.size() == 2;
  }));
  std::shared_ptr<rtc::DataChannel> b_ctl, b_mv;
  for (auto& ch : p.b_channels) (ch->label() == "ctl" ? b_ctl : b_mv) = ch;
  ASSERT_TRUE(b_ctl && b_mv);
  EXPECT_TRUE(b_ctl->ordered());
  EXPECT_FALSE(b_ctl->max_retransmits());
  EXPECT_FALSE(b_mv->ordered());
  EXPECT_EQ(b_mv->max_retransmits(), 0);

  std::mutex mm;
  std::vector<rtc::DataChannelMessage> at_b, at_a;
  bool b_closed = false, a_closed = false;
  // Sent before the handler is set: kept and delivered once it is.
  ASSERT_TRUE(ctl->send("early"));
  std::this_thread::sleep_for(50ms);
  b_ctl->on_message([&](rtc::DataChannelMessage msg) {
    std::lock_guard lock(mm);
    at_b.push_back(msg);
    (void)b_ctl->send("echo:" + msg.data);
  });
  ctl->on_message([&](rtc::DataChannelMessage msg) {
    std::lock_guard lock(mm);
    at_a.push_back(msg);
  });
  b_ctl->on_close([&] {
    std::lock_guard lock(mm);
    b_closed = true;
  });
  ctl->on_close([&] {
    std::lock_guard lock(mm);
    a_closed = true;
  });
  std::vector<std::string> sent{"early"};
  for (int i = 0; i < 300; ++i) {
    sent.push_back("message " + std::to_string(i));
    ASSERT_TRUE(ctl->send(sent.back()));
  }
  std::string big(200000, 'z');
  ASSERT_TRUE(ctl->send(big));
  ASSERT_TRUE(ctl->send(""));
  std::vector<uint8_t> bin{0, 1, 2, 255};
  ASSERT_TRUE(ctl->send_binary(bin));
  EXPECT_FALSE(ctl->send(std::string(300000, 'y'))) << "larger than the peer accepts";
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mm);
    return at_b.size() == sent.size() + 3 && at_a.size() == sent.size() + 3;
  }));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(at_b[i].data, sent[i]);
    EXPECT_FALSE(at_b[i].binary);
    EXPECT_EQ(at_a[i].data, "echo:" + sent[i]);
  }
  EXPECT_EQ(at_b[sent.size()].data, big);
  EXPECT_EQ(at_b[sent.size() + 1].data, "");
  EXPECT_FALSE(at_b[sent.size() + 1].binary);
  EXPECT_TRUE(at_b[sent.size() + 2].binary);
  EXPECT_EQ(at_b[sent.size() + 2].data, std::string("\0\1\2\xff", 4));

  ctl->close();  // stream reset; the peer resets its side too
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mm);
    return a_closed && b_closed;
  }));
  EXPECT_FALSE(ctl->send("after close"));
  EXPECT_FALSE(b_ctl->is_open());
  EXPECT_TRUE(mv->send("still open"));

  // Ending the association closes what is left.
  bool mv_closed = false;
  b_mv->on_close([&] {
    std::lock_guard lock(mm);
    mv_closed = true;
  });
  p.sa->close();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mm);
    return mv_closed;
  }));
}

// The peer ends the association (its ABORT arrives and is read on the
// transport's strand) at the moment this side closes on another thread, as
// when a viewer leaves while the host ends the session. Reading a packet and
// closing the socket must not overlap inside the SCTP library: overlapping,
// both free the socket (heap corruption, seen as a double free or a
// "corrupted double-linked list" abort, or as a use after free under the
// sanitizers).
TEST(Sctp, ClosingWhileThePeersAbortIsReadIsSafe) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread strand([&] { io.run(); });
  for (int round = 0; round < 500; ++round) {
    std::weak_ptr<SctpTransport> to_a, to_b;  // read by the transports' links: declared first, gone last
    std::shared_ptr<SctpTransport> a, b;
    // Each side's packets reach the other on the io thread, the stand-in
    // for the peer connection's strand.
    auto link = [&io](std::weak_ptr<SctpTransport>* to) {
      return [&io, to](std::span<const uint8_t> d) {
        boost::asio::post(io, [to = *to, data = std::vector<uint8_t>(d.begin(), d.end())] {
          if (auto t = to.lock()) t->handle_packet(data);
        });
      };
    };
    auto post = [&io](std::function<void()> f) { boost::asio::post(io, std::move(f)); };
    std::promise<void> wired;
    boost::asio::post(io, [&] {
      b = *SctpTransport::create(5000, 5000, false, 262144, {link(&to_a), post, {}});
      to_b = b;
      a = *SctpTransport::create(5000, 5000, true, 262144, {link(&to_b), post, {}});
      to_a = a;
      wired.set_value();
    });
    wired.get_future().wait();
    ASSERT_TRUE(wait_until([&] { return bool(a->open_channel("ctl", true, std::nullopt)); })) << "round " << round;
    std::atomic<bool> go{false};
    std::thread peer([&] {
      while (!go) {
      }
      a->close();  // its ABORT goes to b through the io thread
    });
    go = true;
    if (round % 3) std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
    b->close();
    peer.join();
    std::promise<void> drained;
    boost::asio::post(io, [&] { drained.set_value(); });
    drained.get_future().wait();
  }
  guard.reset();
  strand.join();
}

// Threads of this process that tick SCTP timers or read raw SCTP sockets:
// usrsctp's own ("SCTP timer", "SCTP/IP4 rcv", "SCTP/IP6 rcv") and ours.
std::vector<std::string> sctp_ticking_threads() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.starts_with("SCTP timer") || name.starts_with("SCTP/IP") || name == "rtc-sctp-clock")
      names.push_back(name);
  }
  return names;
}

// The SCTP timers run while an association exists (a lost INIT is sent again
// after its timeout), and once both ends have closed no thread is left
// ticking them: an idle host spends no CPU on SCTP.
TEST(Sctp, TimersRunOnlyWhileTransportsExist) {
  {
    Pair p;
    p.make();
    p.a->start();
    ASSERT_TRUE(wait_until([&] { return p.both_up(); }));
    {
      std::lock_guard lock(p.m);
      p.drop_from_a = 1;  // a's INIT
    }
    p.start_sctp();
    EXPECT_TRUE(sctp_clock_running());
    ASSERT_TRUE(wait_until([&] { return bool(p.sa->open_channel("ctl", true, std::nullopt)); }))
        << "the lost INIT was never sent again";
    std::lock_guard lock(p.m);
    EXPECT_EQ(p.drop_from_a, 0);
  }
  std::vector<std::string> left;
  EXPECT_TRUE(wait_until([&] {
    left = sctp_ticking_threads();
    return left.empty() && !sctp_clock_running();
  })) << "still ticking: " << (left.empty() ? std::string("the clock") : left.front());
}

}  // namespace
