#pragma once
// Local media: tracks and their senders.
//
// A track takes either whole encoded frames (write_frame: the track cuts them
// into RTP packets and writes their headers) or ready RTP packets whose
// headers the caller built (write_rtp: forwarded streams). Either way it
// protects each packet with SRTP and sends it, keeps a short history to
// answer NACKs, and reports the stream in RTCP sender reports.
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
  uint16_t first_sequence = 0;  // of the packets write_frame makes
};

// One encoded frame: for H.264 one access unit in Annex B form, for Opus one
// packet. The bytes are only read during the call.
struct MediaFrame {
  std::span<const uint8_t> data;
  uint32_t timestamp = 0;  // on the codec's RTP clock
  bool key_frame = false;  // the decoder can start here (carried; the packets do not depend on it)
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

  // Sends one frame as RTP packets cut for the codec the answer settled:
  // H.264 as RFC 6184 packetization mode 1 (payloads of at most 1200 bytes,
  // SPS and PPS held back to go out with the next other NAL unit, marker on
  // the frame's last packet); an audio codec as one packet without marker.
  // The packets carry the negotiated payload type, the frame's timestamp,
  // the track's SSRC and sequence numbers counted from
  // TrackInit::first_sequence; they leave together, in as few system calls
  // as the path allows. Thread-safe like write_rtp, which it shares the
  // history and reports with. Dropped with Ok returned: before the answer,
  // on an inactive section, and a frame the codec's packetiser cannot read
  // (H.264 that does not begin with a start code) or that gives no payload.
  // Fails for a video codec it has no packetiser for, and once closed.
  virtual Result<> write_frame(const MediaFrame& frame) = 0;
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
