// The WebSocket pump over a real loopback socket: ordering, the end of the
// channel from either side, back-pressure and frames that are not text.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "transport/ws_pump.hpp"
#include "util/clock.hpp"

namespace velorin::transport {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class Pump : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server side runs on this thread. guard_ keeps io_.run() from returning while no work is
    // queued.
    threads_.emplace_back([this] { io_.run(); });
    // Port 0 lets the system pick a free loopback port.
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    // The client side is a plain synchronous Beast WebSocket.
    client_ = std::make_unique<websocket::stream<tcp::socket>>(client_io_);
    client_->next_layer().connect(acceptor.local_endpoint());
    tcp::socket server_socket(io_);
    acceptor.accept(server_socket);
    // The server handshake runs on another thread because the client handshake below is
    // synchronous and both sides must make progress at the same time. The 262144-byte limit on one
    // message is what OversizedMessageEndsTheChannel exceeds.
    auto accepted = std::async(std::launch::async, [&] {
      WebSocket ws(beast::tcp_stream(std::move(server_socket)));
      ws.read_message_max(262144);
      ws.accept();
      return ws;
    });
    client_->handshake("127.0.0.1", "/ws");
    transport_ = ws_transport(accepted.get());
  }
  void TearDown() override {
    // Dropping the guard lets run() return once the remaining work ends. The transport is reset
    // before io_ stops, so its close can still be written.
    guard_.reset();
    transport_.reset();
    client_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <typename T>
  T run(asio::awaitable<T> a) {
    // The coroutine runs on the io_ thread while the calling thread blocks on the future, so this
    // must never be called from that thread.
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  void client_send(const std::string& text, bool binary = false) {
    client_->binary(binary);
    client_->write(asio::buffer(text));
  }
  // The next frame, or nullopt when the socket closed.
  std::optional<std::string> client_read() {
    beast::flat_buffer b;
    beast::error_code ec;
    client_->read(b, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(b.data());
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  // client_io_ is never run; the client uses only synchronous calls, which need no running
  // context.
  asio::io_context client_io_;
  std::unique_ptr<websocket::stream<tcp::socket>> client_;
  std::optional<Transport> transport_;
};

TEST_F(Pump, BinaryFramesAreDroppedAndTextsArriveInOrder) {
  // The binary frame is skipped, and the text ending in a newline still reads as a ping.
  client_send(R"({"type":"ping"})", /*binary=*/true);
  client_send("{\"type\":\"ping\"}\n");
  client_send(R"({"type":"screen","index":2})");
  auto first = run(transport_->recv());
  ASSERT_NE(message_of(first), nullptr);
  EXPECT_TRUE(std::holds_alternative<wire::client_msg::Ping>(*message_of(first)));
  auto second = run(transport_->recv());
  ASSERT_NE(message_of(second), nullptr);
  EXPECT_EQ(std::get<wire::client_msg::Screen>(*message_of(second)).index, 2u);
}

TEST_F(Pump, UnreadableTextIsAnErrorAndTheChannelStaysUsable) {
  // Trailing garbage makes the first text unreadable. The second text is still read, showing the
  // channel survives.
  client_send(R"({"type":"ping"}x)");
  client_send(R"({"type":"ping"})");
  auto bad = run(transport_->recv());
  const auto* unreadable = std::get_if<received::Unreadable>(&bad);
  ASSERT_NE(unreadable, nullptr);
  // The error's message is fixed, and its display adds the parse detail after a colon.
  EXPECT_EQ(unreadable->error.message(), "плохое сообщение");
  EXPECT_TRUE(unreadable->error.display().starts_with("плохое сообщение: ")) << unreadable->error.display();
  EXPECT_TRUE(std::holds_alternative<received::Message>(run(transport_->recv())));
}

TEST_F(Pump, AfterTheBrowserClosesQueuedTextsAreStillReadAndSendsFail) {
  client_send(R"({"type":"keyframe"})");
  client_send(R"({"type":"bitrate","bps":500000})");
  client_->close(websocket::close_code::normal);
  // Gives the close frame time to reach the server before reading.
  std::this_thread::sleep_for(50ms);
  auto keyframe = run(transport_->recv());
  ASSERT_NE(message_of(keyframe), nullptr);
  EXPECT_TRUE(std::holds_alternative<wire::client_msg::Keyframe>(*message_of(keyframe)));
  auto bitrate = run(transport_->recv());
  ASSERT_NE(message_of(bitrate), nullptr);
  EXPECT_TRUE(std::holds_alternative<wire::client_msg::Bitrate>(*message_of(bitrate)));
  // Once closed, each further recv returns Closed again rather than blocking.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::holds_alternative<received::Closed>(run(transport_->recv())));
  auto sent = run(transport_->send(R"({"type":"pong"})"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "соединение закрыто");
}

TEST_F(Pump, FinalTextIsWrittenBeforeTheClose) {
  ASSERT_TRUE(run(transport_->send(R"({"type":"status","text":"connected"})")));
  ASSERT_TRUE(run(transport_->send(R"({"type":"error","text":"x"})")));
  // Resetting the transport writes the texts already sent and then closes with a normal code, as
  // the reads below check.
  transport_.reset();  // the session is over
  EXPECT_EQ(client_read(), R"({"type":"status","text":"connected"})");
  EXPECT_EQ(client_read(), R"({"type":"error","text":"x"})");
  EXPECT_EQ(client_read(), std::nullopt);
  EXPECT_EQ(client_->reason().code, websocket::close_code::normal);
}

TEST_F(Pump, AFullInboundQueueStopsReading) {
  // The rx queue holds at most 64 messages, so 6 of the 70 stay unread in the socket.
  for (int i = 0; i < 70; ++i) client_send(R"({"type":"ping"})");
  // 64 queued (a busy machine may take a while to get there); the rest waits
  // in the socket until the session reads.
  for (int i = 0; i < 200 && transport_->rx.size() < 64; ++i) std::this_thread::sleep_for(10ms);
  // The extra wait shows that the queue stops at 64 rather than merely being slow to fill.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(transport_->rx.size(), 64u);
  // All 70 arrive: reading frees room, so the 6 left in the socket are pulled in. Each read is
  // bounded by 2 s so a stall fails instead of hanging.
  for (int i = 0; i < 70; ++i) {
    auto next = run(clock::with_timeout(transport_->recv(), 2s));
    ASSERT_TRUE(next && message_of(*next)) << i;
  }
}

TEST_F(Pump, OversizedMessageEndsTheChannel) {
  client_->binary(false);
  // 300000 bytes exceed the 262144-byte message limit set in SetUp.
  std::string big(300'000, 'x');
  beast::error_code ec;
  // The write error is ignored because the server may close while the message is still being
  // written.
  client_->write(asio::buffer(big), ec);
  EXPECT_TRUE(std::holds_alternative<received::Closed>(run(transport_->recv())));
}

}  // namespace
}  // namespace velorin::transport
