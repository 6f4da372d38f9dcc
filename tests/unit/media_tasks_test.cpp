// The session's media pumps against a recording track: frames handed to the
// track whole (the track's packets are tested with the WebRTC layer), the
// forwarder's socket and headers, and what a failed write does.
#include "session/media_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "async/executors.hpp"
#include "media_test_support.hpp"
#include "rtc/rtp.hpp"
#include "session/rtp.hpp"
#include "util/log.hpp"

namespace velorin::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Frame {
  Bytes data;
  std::uint32_t timestamp;
  bool key_frame;
  bool operator==(const Frame&) const = default;
};

// Keeps every packet and frame written; refuses writes (of either kind) from
// the `fail_from`-th on.
class RecordingTrack final : public rtc::LocalTrack {
 public:
  explicit RecordingTrack(std::size_t fail_from = SIZE_MAX) : fail_from_(fail_from) {}
  const rtc::TrackInit& init() const override { return init_; }
  rtc::Result<> write_rtp(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mutex_);
    if (attempts_++ >= fail_from_) return rtc::fail("трек закрыт");
    packets_.emplace_back(packet.begin(), packet.end());
    return {};
  }
  rtc::Result<> write_frame(const rtc::MediaFrame& frame) override {
    std::lock_guard lock(mutex_);
    if (attempts_++ >= fail_from_) return rtc::fail("трек закрыт");
    frames_.push_back({Bytes(frame.data.begin(), frame.data.end()), frame.timestamp, frame.key_frame});
    return {};
  }
  std::vector<Bytes> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  rtc::TrackInit init_{"video", "screen", "velorin", 0};
  const std::size_t fail_from_;
  mutable std::mutex mutex_;
  std::size_t attempts_ = 0;
  std::vector<Bytes> packets_;
  std::vector<Frame> frames_;
};

struct Header {
  bool marker;
  int payload_type;
  std::uint16_t sequence;
  std::uint32_t timestamp;
  std::uint32_t ssrc;
  bool operator==(const Header&) const = default;
};

Header header(const Bytes& p) {
  EXPECT_GE(p.size(), 12u);
  EXPECT_EQ(p[0], 0x80) << "version 2, no padding, extension or CSRC";
  auto parsed = rtc::parse_rtp(p);
  EXPECT_TRUE(parsed);
  const auto& h = parsed->header;
  return {h.marker, h.payload_type, h.sequence, h.timestamp, h.ssrc};
}

// One Annex B NAL unit of `size` bytes (header byte included).
Bytes nal(std::uint8_t type, std::size_t size) {
  Bytes out = {0, 0, 0, 1, type};
  for (std::size_t i = 1; i < size; ++i) out.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return out;
}

class MediaTasks : public ::testing::Test {
 protected:
  void SetUp() override { log::init_with("info", false); }

  template <typename Awaitable>
  std::future<void> spawn(Awaitable task) {
    return asio::co_spawn(rt_.next(), std::move(task), asio::use_future);
  }

  async::Executors rt_{2, "test-worker", 1};
};

TEST_F(MediaTasks, VideoFramesGoToTheTrackWholeWithTimestampAndKeyFlag) {
  test::StderrCapture log;
  auto track = std::make_shared<RecordingTrack>();
  auto [tx, rx] = async::make_queue<capture::EncodedFrame>(0);
  auto done = spawn(video_rtp_task(std::move(rx), track));
  Bytes key = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 3000);
  key.insert(key.end(), pps.begin(), pps.end());
  key.insert(key.end(), idr.begin(), idr.end());
  const std::vector<Frame> sent = {
      {key, 9000, true},                     // begins with the SPS: a key frame
      {nal(0x41, 3000), 12000, false},       // a delta frame
      {Bytes{0x41, 1, 2, 3}, 15000, false},  // not Annex B: the track decides
      {Bytes{}, 18000, false},               // empty: handed on as well
  };
  for (const auto& f : sent) tx.try_send({f.data, f.timestamp});
  tx.reset();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "a closed queue ends the task";
  EXPECT_EQ(track->frames(), sent);
  EXPECT_TRUE(track->packets().empty()) << "no packets of the session's own";
  EXPECT_EQ(log.text(), "");
}

TEST_F(MediaTasks, AFailedVideoWriteEndsTheTask) {
  test::StderrCapture log;
  auto track = std::make_shared<RecordingTrack>(1);
  auto [tx, rx] = async::make_queue<capture::EncodedFrame>(0);
  auto done = spawn(video_rtp_task(std::move(rx), track));
  tx.try_send({nal(0x41, 3000), 0});
  tx.try_send({nal(0x41, 3000), 1500});
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "ends although the queue is open";
  EXPECT_EQ(track->attempts(), 2u);
  EXPECT_EQ(track->frames().size(), 1u);
  EXPECT_TRUE(log.contains("WARN  velorin::session] write_rtp: трек закрыт\n")) << log.text();
  EXPECT_FALSE(tx.try_send({nal(0x41, 10), 1})) << "the task let go of its queue";
}

TEST_F(MediaTasks, AudioPacketsGoToTheTrackOneFrameEach) {
  test::StderrCapture log;
  auto track = std::make_shared<RecordingTrack>(3);
  auto [tx, rx] = async::make_queue<capture::AudioPacket>(0);
  auto done = spawn(audio_rtp_task(std::move(rx), track));
  for (std::uint32_t i = 0; i < 4; ++i) tx.try_send({Bytes(40 + i, static_cast<std::uint8_t>(i)), 960 * i + 7});
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto frames = track->frames();
  ASSERT_EQ(frames.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(frames[i], (Frame{Bytes(40 + i, static_cast<std::uint8_t>(i)), 960 * i + 7, false}));
  EXPECT_TRUE(log.contains("WARN  velorin::session] звук write_rtp: трек закрыт\n")) << log.text();
}

class Forwarder : public MediaTasks {
 protected:
  void SetUp() override {
    MediaTasks::SetUp();
    auto inlet = FfmpegInlet::open(ex_);
    ASSERT_TRUE(inlet) << inlet.error().display();
    inlet_ = std::make_shared<FfmpegInlet>(std::move(*inlet));
    to_ = {asio::ip::make_address_v4("127.0.0.1"), inlet_->port()};
  }
  // From the current child (`sender_`, made by child()).
  void send(const Bytes& datagram) { sender_->send_to(asio::buffer(datagram), to_); }
  static Bytes rtp(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, std::size_t payload = 20) {
    Bytes out(rtc::kRtpHeaderSize + payload, 0xAB);
    rtc::write_rtp_header(out, {true, 97, seq, ts, ssrc});
    return out;
  }

  // Starts the forwarder so that the test can stop it as the session does.
  std::future<void> start(std::shared_ptr<rtc::LocalTrack> track, std::uint32_t ssrc, std::uint32_t fps,
                          std::uint8_t pt) {
    return asio::co_spawn(ex_, rtp_forward_task(inlet_, std::move(track), ssrc, fps, pt),
                          asio::bind_cancellation_slot(cancel_.slot(), asio::use_future));
  }
  void cancel() {
    std::promise<void> emitted;
    asio::post(ex_, [&] {
      cancel_.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }

  // As the control loop does before it starts a new ffmpeg child: the
  // forwarder now takes datagrams from that child's port; the returned
  // socket stands for the child.
  std::unique_ptr<asio::ip::udp::socket> child() {
    std::promise<Result<ChildPorts>> ports;
    asio::post(ex_, [&] { ports.set_value(inlet_->expect_new_child()); });
    auto p = ports.get_future().get();
    EXPECT_TRUE(p) << p.error().display();
    auto s = std::make_unique<asio::ip::udp::socket>(io_);
    s->open(asio::ip::udp::v4());
    s->bind({asio::ip::make_address_v4("127.0.0.1"), p->rtp});
    return s;
  }

  asio::io_context io_;
  asio::any_io_executor ex_ = rt_.next();
  asio::cancellation_signal cancel_;
  std::shared_ptr<FfmpegInlet> inlet_;
  std::unique_ptr<asio::ip::udp::socket> sender_;
  asio::ip::udp::endpoint to_;
};

TEST_F(Forwarder, SplicesFfmpegStreamsFromTheSocketAndDropsLongDatagrams) {
  sender_ = child();
  test::StderrCapture log;
  auto track = std::make_shared<RecordingTrack>();
  auto done = start(track, 0x5EED1234u, 30, 125);
  send(rtp(0xA, 500, 90000));
  send(Bytes{1, 2, 3});  // not RTP: dropped
  send(rtp(0xB, 7, 123));
  send(rtp(0xA, 501, 93000));     // a straggler of the replaced stream
  send(rtp(0xB, 8, 3123, 2988));  // 3000 bytes: read as 2048, longer than a packet may be
  send(rtp(0xB, 9, 6123, 1488));  // exactly 1500 bytes
  send(rtp(0xB, 10, 9123));
  ASSERT_TRUE(test::eventually([&] { return track->packets().size() == 4; }, 5s));
  auto packets = track->packets();
  EXPECT_EQ(header(packets[0]), (Header{true, 125, 500, 90000, 0x5EED1234u}));
  EXPECT_EQ(header(packets[1]), (Header{true, 125, 501, 93000, 0x5EED1234u}));
  EXPECT_EQ(header(packets[2]), (Header{true, 125, 503, 99000, 0x5EED1234u}));
  EXPECT_EQ(packets[2].size(), 1500u);
  EXPECT_EQ(header(packets[3]), (Header{true, 125, 504, 102000, 0x5EED1234u}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(track->packets().size(), 4u);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the forwarder keeps listening";
  EXPECT_TRUE(log.contains(" WARN  velorin::session] RTP: датаграмма 2048 байт длиннее 1500, пропущена\n"))
      << log.text();
  const std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  cancel();  // the end of the session
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(Forwarder, TakesDatagramsOnlyFromTheCurrentChildsPort) {
  auto track = std::make_shared<RecordingTrack>();
  asio::ip::udp::socket other(io_);
  other.open(asio::ip::udp::v4());
  auto from_other = [&](const Bytes& d) { other.send_to(asio::buffer(d), to_); };
  // Another local process that knows the port sends before the first child
  // is even started, and goes on sending.
  from_other(rtp(0xE, 1, 0));
  auto done = start(track, 7, 30, 96);
  auto first = child();
  from_other(rtp(0xE, 2, 3000));
  first->send_to(asio::buffer(rtp(0xA, 1, 0)), to_);
  from_other(rtp(0xA, 2, 3000));  // the child's own stream: still not the child
  first->send_to(asio::buffer(rtp(0xA, 2, 3000)), to_);
  ASSERT_TRUE(test::eventually([&] { return track->packets().size() >= 2; }, 5s)) << track->packets().size();
  first->send_to(asio::buffer(rtp(0xA, 3, 6000)), to_);
  ASSERT_TRUE(test::eventually([&] {
    auto p = track->packets();
    return !p.empty() && header(p.back()).sequence == 3;
  }, 5s));
  EXPECT_EQ(track->packets().size(), 3u);

  // A new child (another display): from now on only its packets count.
  auto second = child();
  first->send_to(asio::buffer(rtp(0xA, 4, 9000)), to_);
  from_other(rtp(0xC, 100, 0));
  second->send_to(asio::buffer(rtp(0xD, 1, 0)), to_);
  ASSERT_TRUE(test::eventually([&] { return track->packets().size() >= 4; }, 5s));
  auto packets = track->packets();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(header(packets[3]).sequence, 4u);  // the new stream continues the old one
  cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(Forwarder, AKeyFrameThatArrivesAtOnceIsForwardedWhole) {
  sender_ = child();
  // A busy 1080p key frame: ffmpeg writes its packets in one burst, all of
  // them queued before the forwarder reads the first.
  constexpr std::uint16_t kPackets = 250;
  for (std::uint16_t i = 0; i < kPackets; ++i) send(rtp(0xA, i, 90000, 1188));
  auto track = std::make_shared<RecordingTrack>();
  auto done = start(track, 7, 30, 96);
  send(rtp(0xA, kPackets, 93000));  // the next frame's, sent once the burst is in
  ASSERT_TRUE(test::eventually([&] {
    auto p = track->packets();
    return !p.empty() && header(p.back()).timestamp == 93000;
  }, 10s)) << track->packets().size() << " packets forwarded";
  EXPECT_EQ(track->packets().size(), kPackets + 1u) << "of " << kPackets << " in the burst and one after";
  cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(Forwarder, AFailedWriteEndsTheForwarder) {
  sender_ = child();
  test::StderrCapture log;
  auto track = std::make_shared<RecordingTrack>(1);
  auto done = start(track, 1, 60, 96);
  send(rtp(0xA, 1, 1));
  send(rtp(0xA, 2, 1501));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(track->packets().size(), 1u);
  EXPECT_TRUE(log.contains("WARN  velorin::session] write_rtp: трек закрыт\n")) << log.text();
}

}  // namespace
}  // namespace velorin::session
