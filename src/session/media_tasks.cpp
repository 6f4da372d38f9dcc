/*
 * Three coroutine loops that move media onto WebRTC tracks. The video and audio loops pull from
 * their queues until receive() yields nothing, writing each item whole. The forwarder reads
 * datagrams from the inlet's socket, lets forward_datagram with the shared RtpSplicer decide
 * whether each is passed on, and writes passed ones as raw RTP. Each loop returns on its first
 * failed write.
 */
#include "session/media_tasks.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/rtp.hpp"
#include "util/log.hpp"

namespace velorin::session {
namespace asio = boost::asio;
namespace {
const log::Target logger("velorin::session");
}  // namespace

namespace {
// An H.264 key frame begins with its SPS (the encoder puts the parameter sets
// first).
bool begins_with_sps(const std::vector<std::uint8_t>& d) { return d.size() > 4 && (d[4] & 0x1F) == 7; }
}  // namespace

asio::awaitable<void> video_rtp_task(async::Receiver<capture::EncodedFrame> frames,
                                     std::shared_ptr<rtc::LocalTrack> track, std::shared_ptr<StartTimeline> timeline) {
  // Ends when receive() yields an empty result.
  while (auto frame = co_await frames.receive()) {
    // The third field is true for frames starting with an SPS: after a 4-byte start code, 00 00 00
    // 01 67 gives 0x67 & 0x1F = 7.
    if (auto r = track->write_frame({frame->data, frame->timestamp, begins_with_sps(frame->data)}); !r) {
      logger.warn("write_rtp: {}", r.error().message);
      co_return;
    }
    // Called after every successful write, not only the first.
    if (timeline) timeline->mark(StartTimeline::Step::first_rtp);
  }
}

asio::awaitable<void> audio_rtp_task(async::Receiver<capture::AudioPacket> packets,
                                     std::shared_ptr<rtc::LocalTrack> track) {
  while (auto p = co_await packets.receive()) {
    if (auto r = track->write_frame({p->data, p->timestamp, false}); !r) {
      logger.warn("звук write_rtp: {}", r.error().message);
      co_return;
    }
  }
}

asio::awaitable<void> rtp_forward_task(std::shared_ptr<FfmpegInlet> inlet, std::shared_ptr<rtc::LocalTrack> track,
                                       std::uint32_t ssrc, std::uint32_t fps, std::uint8_t payload_type,
                                       std::shared_ptr<StartTimeline> timeline) {
  RtpSplicer splicer(ssrc, payload_type, fps);
  // Larger than kMaxForwardedPacket, so a datagram over the limit arrives with n above it and is
  // reported as TooLong.
  std::array<std::uint8_t, 2048> buffer;
  asio::ip::udp::endpoint from;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n =
        co_await inlet->socket().async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    // Closing or cancelling the socket aborts the pending receive; that is a normal end and is not
    // logged.
    if (ec == asio::error::operation_aborted) co_return;  // the session ends
    if (ec) {
      logger.warn("RTP сокет: {}", ec.message());
      co_return;
    }
    std::span<std::uint8_t> datagram(buffer.data(), n);
    // The same buffer span is later written to the track, so the datagram goes out as
    // forward_datagram leaves it.
    auto what = forward_datagram(splicer, datagram, inlet->from_child(from));
    if (what == Forward::TooLong) logger.warn("RTP: датаграмма {} байт длиннее {}, пропущена", n, kMaxForwardedPacket);
    // Every result but Send is dropped; only TooLong is logged.
    if (what != Forward::Send) continue;
    if (auto r = track->write_rtp(datagram); !r) {
      logger.warn("write_rtp: {}", r.error().message);
      co_return;
    }
    if (timeline) timeline->mark(StartTimeline::Step::first_rtp);
  }
}

}  // namespace velorin::session
