#pragma once
// Local media: tracks that take whole RTP packets, and their senders.
//
// The caller builds every RTP header itself (SSRC, payload type, sequence
// number, timestamp, marker); the track protects each packet with SRTP and
// sends it, keeps a short history to answer NACKs, and reports the stream in
// RTCP sender reports.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtc/codec.hpp"
#include "rtc/error.hpp"

namespace rtc {

struct TrackInit {
  std::string kind;       // "video" or "audio"
  std::string id;         // track id, also its label ("screen")
  std::string stream_id;  // media stream id ("velorin")
  uint32_t ssrc = 0;
};

class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  virtual const TrackInit& init() const = 0;

  // Sends one RTP packet (RFC 3550 header and payload, at most 1500 bytes).
  // Thread-safe: concurrent writers are serialised. Before the connection is
  // up, or on a media section the answer left inactive, the packet is
  // dropped and Ok is returned. Fails on a packet that is not RTP or is too
  // long, and after the peer connection closed.
  virtual Result<> write_rtp(std::span<const uint8_t> packet) = 0;
};

struct RtpParameters {
  std::vector<Codec> codecs;  // negotiated, with the offer's payload types
};

class RtpSender {
 public:
  virtual ~RtpSender() = default;
  virtual std::shared_ptr<LocalTrack> track() const = 0;
  // Empty until an answer has been created; then the codecs the answer
  // settled for this track, preferred first. Thread-safe.
  virtual RtpParameters parameters() const = 0;
};

}  // namespace rtc
