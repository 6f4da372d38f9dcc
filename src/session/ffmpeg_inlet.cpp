/*
 * Opens the loopback UDP socket that receives ffmpeg's RTP and ties it to one child's sending port
 * at a time. open() runs each setup step only while no error has occurred, and returns the first
 * error. expect_new_child() reserves two distinct ports, frees them for the child, connects the
 * socket to the RTP one, and records that endpoint in child_ for from_child().
 */
#include "session/ffmpeg_inlet.hpp"

#include <boost/asio/socket_base.hpp>

namespace velorin::session {
namespace asio = boost::asio;
namespace {
const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");
}  // namespace

Result<FfmpegInlet> FfmpegInlet::open(asio::any_io_executor executor) {
  FfmpegInlet inlet(std::move(executor));
  boost::system::error_code ec;
  inlet.socket_.open(asio::ip::udp::v4(), ec);
  // Each step runs only while ec is clear, so the error returned is the first one that occurred.
  if (!ec) inlet.socket_.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
  if (!ec) inlet.socket_.bind({kLoopback, 0}, ec);
  if (!ec) inlet.port_ = inlet.socket_.local_endpoint(ec).port();
  if (ec) return fail(Error::from(ec));
  return inlet;
}

int FfmpegInlet::receive_buffer() const {
  asio::socket_base::receive_buffer_size size;
  boost::system::error_code ec;
  socket_.get_option(size, ec);
  // Yields 0 when the option cannot be read.
  return ec ? 0 : size.value();
}

Result<ChildPorts> FfmpegInlet::expect_new_child() {
  // Both ports are held at once so that they differ; ffmpeg binds them as
  // soon as it starts.
  boost::system::error_code ec;
  asio::ip::udp::socket rtp(socket_.get_executor()), rtcp(socket_.get_executor());
  rtp.open(asio::ip::udp::v4(), ec);
  if (!ec) rtp.bind({kLoopback, 0}, ec);
  if (!ec) rtcp.open(asio::ip::udp::v4(), ec);
  if (!ec) rtcp.bind({kLoopback, 0}, ec);
  ChildPorts ports;
  if (!ec) ports.rtp = rtp.local_endpoint(ec).port();
  if (!ec) ports.rtcp = rtcp.local_endpoint(ec).port();
  if (ec) return fail(Error::from(ec));
  // Closed so that the child can bind these ports itself; errors from closing are ignored.
  rtp.close(ec);
  rtcp.close(ec);
  const Endpoint child{kLoopback, ports.rtp};
  // A failed connect returns before child_ changes, so from_child() still matches the previous
  // child.
  socket_.connect(child, ec);
  if (ec) return fail(Error::from(ec));
  child_ = child;
  return ports;
}

}  // namespace velorin::session
