#pragma once
// What the peer connection tests share: a fixture whose io_context runs on a
// thread of its own (the connections' callbacks land there), and the H.264
// codec table the host offers.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "rtc/peer_connection.hpp"

namespace rtc::test {

class PeerTest : public testing::Test {
 protected:
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~PeerTest() override {
    guard.reset();
    io.stop();
    thread.join();
  }
};

inline CodecTable h264_table() {
  CodecTable t;
  EXPECT_TRUE(t.register_codec({"video/H264",
                                102,
                                90000,
                                0,
                                "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                                {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}}));
  EXPECT_TRUE(t.register_default_features());
  return t;
}

}  // namespace rtc::test
