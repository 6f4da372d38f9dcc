#pragma once
// Cuts encoded frames into RTP packets for one track: the payloader of the
// negotiated codec, then the fixed header (rtc/rtp.hpp) on every payload.
//
// Not thread-safe: the track serialises its frame writers around it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtc/h264_payloader.hpp"
#include "rtc/track.hpp"
#include "srtp_session.hpp"

namespace rtc::detail {

// The packets of one frame in one buffer, each followed by room for the
// SRTP trailer so that it can be protected where it lies and handed to the
// socket from there. The buffer is kept from frame to frame: after the first
// key frame, a frame costs no allocation.
class PacketBatch {
 public:
  static constexpr size_t kRoom = kSrtpMaxTrailer;

  void clear() {
    used_ = 0;
    packets_.clear();
  }
  // Appends a packet of `size` bytes and returns it, to be filled.
  std::span<uint8_t> append(size_t size) {
    reserve(used_ + size + kRoom);
    packets_.push_back({used_, size});
    used_ += size + kRoom;
    return {bytes_.get() + packets_.back().offset, size};
  }
  size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }
  std::span<const uint8_t> operator[](size_t i) const { return {bytes_.get() + packets_[i].offset, packets_[i].size}; }
  // The packet with kRoom bytes after it to grow into; resize() records
  // the length it has grown to.
  uint8_t* data(size_t i) { return bytes_.get() + packets_[i].offset; }
  void resize(size_t i, size_t size) { packets_[i].size = size; }

 private:
  struct Packet {
    size_t offset, size;
  };
  void reserve(size_t bytes) {
    if (bytes <= capacity_) return;
    size_t grown = std::max(bytes, capacity_ * 2);
    auto more = std::make_unique_for_overwrite<uint8_t[]>(grown);
    if (used_) std::copy_n(bytes_.get(), used_, more.get());
    bytes_ = std::move(more);
    capacity_ = grown;
  }
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0, used_ = 0;
  std::vector<Packet> packets_;
};

class FramePacketizer {
 public:
  static constexpr size_t kMaxPayload = 1200;
  enum class Scheme { None, H264, WholeFrame };

  FramePacketizer(uint32_t ssrc, uint16_t first_sequence) : ssrc_(ssrc), sequence_(first_sequence) {}

  // From the codec the answer settled ("video/H264", "audio/opus", ...);
  // Scheme::None for a video codec without a packetiser here.
  static Scheme scheme_for(const std::string& mime_type);
  void configure(Scheme scheme, uint8_t payload_type) {
    scheme_ = scheme;
    payload_type_ = payload_type;
  }
  Scheme scheme() const { return scheme_; }

  // Appends the frame's packets to `out`; false when the frame cannot be read
  // (nothing appended, no sequence number used).
  bool packetize(const MediaFrame& frame, PacketBatch& out);

 private:
  class Writer;

  uint32_t ssrc_;
  uint16_t sequence_;
  Scheme scheme_ = Scheme::None;
  uint8_t payload_type_ = 0;
  H264Payloader h264_{kMaxPayload};
};

}  // namespace rtc::detail
