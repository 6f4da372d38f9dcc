#pragma once
// Where the ffmpeg child's RTP comes in: a UDP socket on 127.0.0.1 whose
// receive buffer holds a whole key frame sent at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>

#include "util/error.hpp"

namespace velorin::session {

class FfmpegInlet {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  // A 1080p key frame of a busy picture is a few hundred packets that
  // ffmpeg writes in one burst, faster than the forwarder is woken.
  static constexpr int kReceiveBuffer = 4 << 20;

  // Bound on 127.0.0.1 with a port the system picks.
  static Result<FfmpegInlet> open(boost::asio::any_io_executor executor);

  std::uint16_t port() const { return port_; }
  boost::asio::ip::udp::socket& socket() { return socket_; }
  // The receive buffer the system granted (it may double what was asked).
  int receive_buffer() const;

 private:
  explicit FfmpegInlet(boost::asio::any_io_executor executor) : socket_(std::move(executor)) {}
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
};

}  // namespace velorin::session
