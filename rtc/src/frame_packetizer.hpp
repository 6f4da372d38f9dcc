#pragma once
// Cuts encoded frames into RTP packets for one track: the payloader of the
// negotiated codec, then the fixed header (rtc/rtp.hpp) on every payload.
//
// Not thread-safe: the track serialises its frame writers around it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rtc/h264_payloader.hpp"
#include "rtc/track.hpp"

namespace rtc::detail {

// Packets laid out back to back in one buffer, for a single hand-off.
class PacketBatch {
 public:
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  // Appends a packet of `size` bytes and returns its room.
  std::span<uint8_t> append(size_t size) {
    size_t begin = bytes_.size();
    bytes_.resize(begin + size);
    ends_.push_back(bytes_.size());
    return {bytes_.data() + begin, size};
  }
  void shrink_last(size_t size) {  // the last packet turned out shorter
    size_t begin = ends_.size() > 1 ? ends_[ends_.size() - 2] : 0;
    ends_.back() = begin + size;
    bytes_.resize(ends_.back());
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<const uint8_t> operator[](size_t i) const {
    size_t begin = i ? ends_[i - 1] : 0;
    return {bytes_.data() + begin, ends_[i] - begin};
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> ends_;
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
  void add(std::span<const uint8_t> payload, bool marker, uint32_t timestamp, PacketBatch& out);

  uint32_t ssrc_;
  uint16_t sequence_;
  Scheme scheme_ = Scheme::None;
  uint8_t payload_type_ = 0;
  H264Payloader h264_{kMaxPayload};
};

}  // namespace rtc::detail
