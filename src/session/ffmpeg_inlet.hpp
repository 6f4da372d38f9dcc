#pragma once
// Where the ffmpeg child's RTP comes in: a UDP socket on 127.0.0.1. Its
// receive buffer holds a whole key frame sent at once, and it takes datagrams
// only from the local port the current child was told to send from (the
// socket is connected to it), so no other local process can put packets on
// the video track, whether it starts sending before the child or not.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>

#include "util/error.hpp"

namespace velorin::session {

// The local ports one ffmpeg child sends from: its RTP and its RTCP socket.
struct ChildPorts {
  std::uint16_t rtp = 0;
  std::uint16_t rtcp = 0;
};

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

  // Picks two free local ports for the next child and connects the socket to
  // the first: from now on only that child's datagrams arrive (and packets of
  // the child before it no longer do).
  Result<ChildPorts> expect_new_child();
  // Whether a datagram from `from` is the current child's. Datagrams queued
  // before the socket was connected may still come from anyone.
  bool from_child(const Endpoint& from) const { return child_ && *child_ == from; }
  const std::optional<Endpoint>& child() const { return child_; }

 private:
  explicit FfmpegInlet(boost::asio::any_io_executor executor) : socket_(std::move(executor)) {}
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  std::optional<Endpoint> child_;
};

}  // namespace velorin::session
