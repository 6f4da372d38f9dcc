/*
 * Turns one MediaFrame into RTP packets appended to a PacketBatch. Writer is the payloader's sink:
 * it writes an RTP header taking the packetizer's next sequence number, then copies the payload
 * behind it. Audio frames become a single packet. H.264 frames go through H264Payloader, and if it
 * yields nothing the sequence number is rolled back.
 */
#include "frame_packetizer.hpp"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "rtc/rtp.hpp"

namespace rtc::detail {

// Writes each payload straight behind its RTP header in the batch.
class FramePacketizer::Writer final : public H264Payloader::Sink {
 public:
  Writer(FramePacketizer& p, uint32_t timestamp, PacketBatch& out) : p_(p), timestamp_(timestamp), out_(out) {}
  void add(std::span<const uint8_t> head, std::span<const uint8_t> body) override {
    auto room = out_.append(kRtpHeaderSize + head.size() + body.size());
    // The marker starts clear. sequence_ is uint16_t, so after 65535 it wraps to 0.
    write_rtp_header(room, {false, p_.payload_type_, p_.sequence_++, timestamp_, p_.ssrc_});
    uint8_t* at = room.data() + kRtpHeaderSize;
    if (!head.empty()) std::memcpy(at, head.data(), head.size());
    if (!body.empty()) std::memcpy(at + head.size(), body.data(), body.size());
  }
  // The frame's last packet carries the marker (RFC 6184 section 5.1).
  void mark_last() {
    // Byte 1 of the RTP header holds the marker in its top bit.
    if (!out_.empty()) out_.data(out_.size() - 1)[1] |= 0x80;
  }

 private:
  FramePacketizer& p_;
  uint32_t timestamp_;
  PacketBatch& out_;
};

FramePacketizer::Scheme FramePacketizer::scheme_for(const std::string& mime_type) {
  // Only the H.264 match ignores case. "video/h264" gives H264, while "video/VP8" gives None.
  if (strcasecmp(mime_type.c_str(), "video/H264") == 0) return Scheme::H264;
  if (mime_type.starts_with("audio/")) return Scheme::WholeFrame;
  return Scheme::None;
}

bool FramePacketizer::packetize(const MediaFrame& frame, PacketBatch& out) {
  switch (scheme_) {
    case Scheme::None:
      return false;
    case Scheme::WholeFrame:
      Writer(*this, frame.timestamp, out).add({}, frame.data);
      return true;
    case Scheme::H264: {
      const size_t before = out.size();
      const uint16_t first = sequence_;
      Writer writer(*this, frame.timestamp, out);
      auto n = h264_.payload(frame.data, writer);
      // Restoring first means the next frame's packets still follow on without a gap.
      if (!n || *n == 0) {
        sequence_ = first;
        return false;
      }
      // Comparing with before ensures the marker lands only on a packet of this frame.
      if (out.size() > before) writer.mark_last();
      return true;
    }
  }
  return false;
}

}  // namespace rtc::detail
