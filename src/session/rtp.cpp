#include "session/rtp.hpp"

#include <algorithm>

#include "rtc/rtp.hpp"

namespace velorin::session {
std::uint32_t ts_step(std::uint32_t fps) { return 90000u / std::clamp<std::uint32_t>(fps, 10, 120); }

bool RtpSplicer::rewrite(std::span<std::uint8_t> packet) {
  auto parsed = rtc::parse_rtp(packet);
  if (!parsed) return false;
  auto& h = parsed->header;
  if (!(source_ssrc_ && *source_ssrc_ == h.ssrc)) {
    if (std::find(retired_ssrcs_.begin(), retired_ssrcs_.end(), h.ssrc) != retired_ssrcs_.end()) return false;
    if (source_ssrc_) {
      retired_ssrcs_.push_back(*source_ssrc_);
      if (retired_ssrcs_.size() > kMaxRetired) retired_ssrcs_.erase(retired_ssrcs_.begin());
      seq_offset_ = static_cast<std::uint16_t>(last_seq_ - h.sequence + 1);
      ts_offset_ = last_ts_ + ts_step_ - h.timestamp;
    }
    source_ssrc_ = h.ssrc;
  }
  last_seq_ = static_cast<std::uint16_t>(h.sequence + seq_offset_);
  last_ts_ = h.timestamp + ts_offset_;
  h.sequence = last_seq_;
  h.timestamp = last_ts_;
  h.ssrc = ssrc_;
  h.payload_type = payload_type_;
  rtc::write_rtp_header(packet, h);
  return true;
}

Forward forward_datagram(RtpSplicer& splicer, std::span<std::uint8_t> datagram, bool from_child) {
  if (!from_child || !rtc::parse_rtp(datagram)) return Forward::Drop;
  if (datagram.size() > kMaxForwardedPacket) return Forward::TooLong;
  return splicer.rewrite(datagram) ? Forward::Send : Forward::Drop;
}

std::uint32_t video_ssrc_at(std::chrono::system_clock::time_point wall_clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_clock.time_since_epoch());
  if (ns.count() < 0) return 0x5EED1234u;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns.count())) ^ 0x5EED1234u;
}

}  // namespace velorin::session
