#include "frame_packetizer.hpp"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "rtc/rtp.hpp"

namespace rtc::detail {

FramePacketizer::Scheme FramePacketizer::scheme_for(const std::string& mime_type) {
  if (strcasecmp(mime_type.c_str(), "video/H264") == 0) return Scheme::H264;
  if (mime_type.starts_with("audio/")) return Scheme::WholeFrame;
  return Scheme::None;
}

void FramePacketizer::add(std::span<const uint8_t> payload, bool marker, uint32_t timestamp, PacketBatch& out) {
  auto room = out.append(kRtpHeaderSize + payload.size());
  write_rtp_header(room, {marker, payload_type_, sequence_++, timestamp, ssrc_});
  if (!payload.empty()) std::memcpy(room.data() + kRtpHeaderSize, payload.data(), payload.size());
}

bool FramePacketizer::packetize(const MediaFrame& frame, PacketBatch& out) {
  switch (scheme_) {
    case Scheme::None:
      return false;
    case Scheme::WholeFrame:
      add(frame.data, false, frame.timestamp, out);
      return true;
    case Scheme::H264: {
      auto payloads = h264_.payload(frame.data);
      if (!payloads || payloads->empty()) return false;
      for (size_t i = 0; i < payloads->size(); ++i)
        add((*payloads)[i], i + 1 == payloads->size(), frame.timestamp, out);
      return true;
    }
  }
  return false;
}

}  // namespace rtc::detail
