/*
 * SendPath seals packets with SRTP and hands them to ICE through a single-packet callback or a
 * batch callback; one mutex keeps sealing and hand-off in order. TrackImpl packetizes frames, or
 * takes finished RTP packets, and records each in a ring history keyed by sequence number before
 * sending it through the shared SendPath. NACKs replay packets from that history, limited by a
 * token bucket. sender_info builds sender report fields from the counters that remember() keeps.
 */
#include "media_path.hpp"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstring>

#include "base/thread_safety.hpp"
#include "rtc/rtp.hpp"

namespace rtc::detail {

void SendPath::set_srtp(std::unique_ptr<SrtpSession> srtp) {
  base::MutexLock lock(mutex_);
  srtp_ = std::move(srtp);
}

void SendPath::shutdown() {
  base::MutexLock lock(mutex_);
  closed_ = true;
  // After shutdown every send fails on closed_, so none of them is silently dropped.
  srtp_.reset();
}

Result<> SendPath::send_rtp(std::span<const uint8_t> packet) { return send(packet, false); }
Result<> SendPath::send_rtcp(std::span<const uint8_t> packet) { return send(packet, true); }

Result<> SendPath::send_rtp(PacketBatch& packets) {
  base::MutexLock lock(mutex_);
  if (closed_) return fail("the peer connection is closed");
  // Until keys are set, packets are discarded and the call still succeeds.
  if (!srtp_) return {};
  batch_spans_.clear();
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].size() > 1500) return fail("RTP: packet longer than 1500 bytes");
    auto n = srtp_->protect_rtp(packets.data(i), packets[i].size());
    if (!n) return std::unexpected(n.error());
    // The packet is sealed where it lies, and resize records its sealed length in place.
    packets.resize(i, *n);
    if (*n) batch_spans_.push_back(packets[i]);  // 0: dropped by the sealer
  }
  send_many_(batch_spans_);  // no selected pair yet: lost, like on the wire
  return {};
}

Result<> SendPath::send(std::span<const uint8_t> packet, bool rtcp) {
  base::MutexLock lock(mutex_);
  if (closed_) return fail("the peer connection is closed");
  if (!srtp_) return {};
  if (packet.size() > 1500) return fail("RTP: packet longer than 1500 bytes");
  // Protection works in place and appends a trailer, so the packet is copied into buffer_, which
  // has room for 1500 bytes plus the largest trailer.
  std::memcpy(buffer_.data(), packet.data(), packet.size());
  auto n =
      rtcp ? srtp_->protect_rtcp(buffer_.data(), packet.size()) : srtp_->protect_rtp(buffer_.data(), packet.size());
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return {};       // dropped by the sealer, which said why
  send_({buffer_.data(), *n});  // no selected pair yet: the packet is lost, like on the wire
  return {};
}

TrackImpl::TrackImpl(TrackInit init, std::shared_ptr<SendPath> path)
    : init_(std::move(init)),
      path_(std::move(path)),
      packetizer_(init_.ssrc, init_.first_sequence),
      history_(kHistory * kMaxPacket),
      history_len_(kHistory, 0),
      history_seq_(kHistory, 0) {}

void TrackImpl::set_active(bool active, const Codec* codec) {
  // The lock order is frame_mutex_ then mutex_, the same order write_frame uses.
  base::MutexLock frame_lock(frame_mutex_);
  base::MutexLock lock(mutex_);
  clock_rate_ = codec && codec->clock_rate ? codec->clock_rate : 90000;
  if (codec) packetizer_.configure(FramePacketizer::scheme_for(codec->mime_type), codec->payload_type);
  active_ = active;
}

void TrackImpl::remember(std::span<const uint8_t> packet) {
  const RtpHeader header = read_rtp_header(packet)->header;  // checked by the writers
  const uint16_t seq = header.sequence;
  // Sequence numbers 1 and 1025 share slot 1, and the newer packet overwrites the older;
  // history_seq_ records which one the slot holds.
  size_t slot = seq % kHistory;
  std::memcpy(history_.data() + slot * kMaxPacket, packet.data(), packet.size());
  history_len_[slot] = uint16_t(packet.size());
  history_seq_[slot] = seq;
  ++packets_;
  octets_ += uint32_t(packet.size() - kRtpHeaderSize);
  last_timestamp_ = header.timestamp;
  last_sent_ = std::chrono::steady_clock::now();
}

Result<> TrackImpl::write_frame(const MediaFrame& frame) {
  base::MutexLock frame_lock(frame_mutex_);
  if (!active_) return {};
  if (packetizer_.scheme() == FramePacketizer::Scheme::None) return fail("RTP: no packetiser for this track's codec");
  batch_.clear();
  if (!packetizer_.packetize(frame, batch_)) return {};
  for (size_t i = 0; i < batch_.size(); ++i)
    if (batch_[i].size() > kMaxPacket) return fail("RTP: packet longer than 1500 bytes");
  {
    base::MutexLock lock(mutex_);
    // The packets are recorded before send_rtp seals the batch in place, so the history keeps
    // plain RTP.
    for (size_t i = 0; i < batch_.size(); ++i) remember(batch_[i]);
  }
  return path_->send_rtp(batch_);
}

Result<> TrackImpl::write_rtp(std::span<const uint8_t> packet) {
  if (!read_rtp_header(packet)) return fail("RTP: not an RTP packet");
  if (packet.size() > kMaxPacket) return fail("RTP: packet longer than 1500 bytes");
  {
    base::MutexLock lock(mutex_);
    remember(packet);
  }
  // A packet is remembered even while the track is inactive.
  if (!active_) return {};
  return path_->send_rtp(packet);
}

size_t TrackImpl::retransmit(std::span<const uint16_t> seqs) {
  if (!active_) return 0;
  std::array<uint8_t, kMaxPacket> copy;
  std::bitset<kHistory> resent;  // a slot holds one sequence number: duplicates land on it
  size_t count = 0;
  for (uint16_t seq : seqs) {
    if (count == kMaxResendsPerNack) break;
    size_t len;
    {
      base::MutexLock lock(mutex_);
      size_t slot = seq % kHistory;
      if (resent[slot] || history_len_[slot] == 0 || history_seq_[slot] != seq) continue;
      auto now = std::chrono::steady_clock::now();
      // For example, 0.1 s after the last refill this adds 51.2 tokens, and the total is capped at
      // 512.
      double refill = std::chrono::duration<double>(now - budget_at_).count() * kResendsPerSecond;
      resend_budget_ = std::min(kResendsPerSecond, resend_budget_ + refill);
      budget_at_ = now;
      // This breaks rather than continues, so once the budget is empty the rest of the list is not
      // resent.
      if (resend_budget_ < 1) break;
      resend_budget_ -= 1;
      resent[slot] = true;
      len = history_len_[slot];
      std::memcpy(copy.data(), history_.data() + slot * kMaxPacket, len);
    }
    (void)path_->send_rtp({copy.data(), len});
    ++count;
  }
  return count;
}

std::optional<rtcp::SenderInfo> TrackImpl::sender_info() {
  base::MutexLock lock(mutex_);
  if (packets_ == 0) return std::nullopt;
  // RFC 3550 section 6.4.1: the RTP time of the report's wall-clock instant.
  auto now = std::chrono::steady_clock::now();
  auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - last_sent_).count();
  // For example, 20000 µs after the last packet at 90000 Hz adds 1800 ticks.
  uint32_t rtp_time = last_timestamp_ + uint32_t(uint64_t(since) * clock_rate_ / 1000000);
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  uint64_t us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(wall).count());
  // The high 32 bits hold seconds since 1900, using the 1900-to-1970 epoch offset. The low 32 bits
  // hold the fraction: 500000 µs gives 0x80000000.
  uint64_t ntp = ((us / 1000000 + 2208988800ull) << 32) | (((us % 1000000) << 32) / 1000000);
  return rtcp::SenderInfo{init_.ssrc, ntp, rtp_time, packets_, octets_};
}

RtpParameters SenderImpl::parameters() const {
  base::MutexLock lock(mutex_);
  return parameters_;
}

void SenderImpl::set_parameters(RtpParameters p) {
  base::MutexLock lock(mutex_);
  parameters_ = std::move(p);
}

}  // namespace rtc::detail
