#include "session/rtp.hpp"

#include <algorithm>

namespace velorin::session {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

void write_rtp(std::vector<std::uint8_t>& out, const RtpHeader& h, std::span<const std::uint8_t> payload) {
  out.resize(kRtpHeaderSize + payload.size());
  out[0] = 0x80;
  out[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F));
  put16(&out[2], h.sequence);
  put32(&out[4], h.timestamp);
  put32(&out[8], h.ssrc);
  std::copy(payload.begin(), payload.end(), out.begin() + kRtpHeaderSize);
}

// RFC 3550 section 5.1.
std::optional<ParsedRtp> parse_rtp(std::span<const std::uint8_t> d) {
  if (d.size() < kRtpHeaderSize || (d[0] >> 6) != 2) return std::nullopt;
  std::size_t header = kRtpHeaderSize + 4u * (d[0] & 0x0F);
  if (d.size() < header) return std::nullopt;
  if (d[0] & 0x10) {  // extension: 4 bytes, then its length in 32-bit words
    if (d.size() < header + 4) return std::nullopt;
    header += 4 + 4u * be16(&d[header + 2]);
    if (d.size() < header) return std::nullopt;
  }
  if (d[0] & 0x20) {  // padding: the last byte counts it, itself included
    std::size_t pad = d.back();
    if (pad == 0 || header + pad > d.size()) return std::nullopt;
  }
  return ParsedRtp{be16(&d[2]), be32(&d[4]), be32(&d[8])};
}

std::uint32_t ts_step(std::uint32_t fps) { return 90000u / std::clamp<std::uint32_t>(fps, 10, 120); }

bool RtpSplicer::rewrite(std::span<std::uint8_t> packet) {
  auto p = parse_rtp(packet);
  if (!p) return false;
  if (!(source_ssrc_ && *source_ssrc_ == p->ssrc)) {
    if (std::find(retired_ssrcs_.begin(), retired_ssrcs_.end(), p->ssrc) != retired_ssrcs_.end()) return false;
    if (source_ssrc_) {
      retired_ssrcs_.push_back(*source_ssrc_);
      if (retired_ssrcs_.size() > kMaxRetired) retired_ssrcs_.erase(retired_ssrcs_.begin());
      seq_offset_ = static_cast<std::uint16_t>(last_seq_ - p->sequence + 1);
      ts_offset_ = last_ts_ + ts_step_ - p->timestamp;
    }
    source_ssrc_ = p->ssrc;
  }
  last_seq_ = static_cast<std::uint16_t>(p->sequence + seq_offset_);
  last_ts_ = p->timestamp + ts_offset_;
  packet[1] = static_cast<std::uint8_t>((packet[1] & 0x80) | (payload_type_ & 0x7F));
  put16(&packet[2], last_seq_);
  put32(&packet[4], last_ts_);
  put32(&packet[8], ssrc_);
  return true;
}

Forward forward_datagram(RtpSplicer& splicer, SenderPin& pin, std::span<std::uint8_t> datagram,
                         const SenderPin::Endpoint& from) {
  if (!parse_rtp(datagram) || !pin.accept(from)) return Forward::Drop;
  if (datagram.size() > kMaxForwardedPacket) return Forward::TooLong;
  return splicer.rewrite(datagram) ? Forward::Send : Forward::Drop;
}

std::uint32_t video_ssrc_at(std::chrono::system_clock::time_point wall_clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_clock.time_since_epoch());
  if (ns.count() < 0) return 0x5EED1234u;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns.count())) ^ 0x5EED1234u;
}

}  // namespace velorin::session
