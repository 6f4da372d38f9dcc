#pragma once
// The send side of the media: SRTP protection and hand-off to ICE, shared by
// the local tracks and the peer connection's RTCP timers.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/thread_safety.hpp"
#include "frame_packetizer.hpp"
#include "rtc/track.hpp"
#include "rtcp.hpp"
#include "srtp_session.hpp"

namespace rtc::detail {

class SendPath {
 public:
  using Send = std::function<bool(std::span<const uint8_t>)>;
  // Several datagrams at once, in order.
  using SendMany = std::function<void(std::span<const std::span<const uint8_t>>)>;
  SendPath(Send send, SendMany send_many) : send_(std::move(send)), send_many_(std::move(send_many)) {}
  void set_srtp(std::unique_ptr<SrtpSession> srtp);
  void shutdown();
  // Ok and nothing sent while there are no keys yet, or when SRTP drops an
  // RTP packet whose index went out before with other bytes; an error once
  // closed.
  Result<> send_rtp(std::span<const uint8_t> packet);
  Result<> send_rtcp(std::span<const uint8_t> packet);
  // Protects every packet of the batch where it lies (the batch keeps room
  // for the trailers) and sends them in one hand-off. Afterwards the batch
  // holds SRTP packets; one that SRTP dropped has length 0.
  Result<> send_rtp(PacketBatch& packets);

 private:
  Result<> send(std::span<const uint8_t> packet, bool rtcp);
  Send send_;
  SendMany send_many_;
  // Packets are sealed and handed to ICE under mutex_, so they leave in the
  // order they were sealed.
  base::Mutex mutex_;
  std::vector<std::span<const uint8_t>> batch_spans_ GUARDED_BY(mutex_);  // the protected packets of a batch
  std::unique_ptr<SrtpSession> srtp_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  std::array<uint8_t, 1500 + kSrtpMaxTrailer> buffer_ GUARDED_BY(mutex_);
};

class TrackImpl : public LocalTrack {
 public:
  TrackImpl(TrackInit init, std::shared_ptr<SendPath> path);
  const TrackInit& init() const override { return init_; }
  Result<> write_rtp(std::span<const uint8_t> packet) override;
  Result<> write_frame(const MediaFrame& frame) override;

  // At the answer: whether the section sends, and the codec it settled.
  void set_active(bool active, const Codec* codec);
  // Answers the NACKs of one RTCP packet for this track from the history
  // (RFC 4585 section 6.2.1). A packet can name one sequence number many
  // times and thousands in all, so each is resent at most once per call, at
  // most kMaxResendsPerNack per call, and no more than kResendsPerSecond
  // over time (a bucket that holds one second's worth). Gives the number
  // of packets resent. Any thread.
  size_t retransmit(std::span<const uint16_t> seqs);
  static constexpr size_t kMaxResendsPerNack = 256;
  static constexpr double kResendsPerSecond = 512;
  // Sender report content, or none when nothing was sent yet.
  std::optional<rtcp::SenderInfo> sender_info();

 private:
  static constexpr size_t kHistory = 1024, kMaxPacket = 1500;
  void remember(std::span<const uint8_t> packet) REQUIRES(mutex_);

  TrackInit init_;
  std::shared_ptr<SendPath> path_;
  std::atomic<bool> active_{false};
  // Frame writers, one at a time (frame_mutex_, taken before mutex_).
  base::Mutex frame_mutex_ ACQUIRED_BEFORE(mutex_);
  FramePacketizer packetizer_ GUARDED_BY(frame_mutex_);
  PacketBatch batch_ GUARDED_BY(frame_mutex_);
  // The history and what the sender reports and the resend budget count.
  base::Mutex mutex_;
  uint32_t clock_rate_ GUARDED_BY(mutex_) = 90000;
  std::vector<uint8_t> history_ GUARDED_BY(mutex_);       // kHistory slots of kMaxPacket bytes
  std::vector<uint16_t> history_len_ GUARDED_BY(mutex_);  // 0: empty slot
  std::vector<uint16_t> history_seq_ GUARDED_BY(mutex_);
  uint32_t packets_ GUARDED_BY(mutex_) = 0, octets_ GUARDED_BY(mutex_) = 0, last_timestamp_ GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point last_sent_ GUARDED_BY(mutex_);
  double resend_budget_ GUARDED_BY(mutex_) = kResendsPerSecond;
  std::chrono::steady_clock::time_point budget_at_ GUARDED_BY(mutex_) = std::chrono::steady_clock::now();
};

class SenderImpl : public RtpSender {
 public:
  explicit SenderImpl(std::shared_ptr<TrackImpl> track) : track_(std::move(track)) {}
  std::shared_ptr<LocalTrack> track() const override { return track_; }
  RtpParameters parameters() const override;
  void set_parameters(RtpParameters p);

 private:
  std::shared_ptr<TrackImpl> track_;
  mutable base::Mutex mutex_;
  RtpParameters parameters_ GUARDED_BY(mutex_);
};

}  // namespace rtc::detail
