#pragma once
// Native capture started when a viewer's offer arrives (never for a viewer
// that has only signed in), held (see capture::NativeSettings), on the
// blocking pool, while the answer is made and ICE and DTLS run.
// By the time the connection is up the encoder exists and the first key
// frame is waiting in the frame queue, so the picture goes out at once
// instead of after the encoder's start-up and its first encode.
//
// Only native H.264 capture starts ahead, for an offer with H.264; ffmpeg
// still starts at the connection, its RTP having nowhere to wait. A
// connection that does not come up in time ends the session, and with it
// the capture.
//
// Threads: made, taken and released on the session's task; the start runs on
// the blocking pool and owns copies of what it uses. The capture is stopped
// on the pool (release) or by whoever took it, never on a worker thread.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/queue.hpp"
#include "async/sync.hpp"
#include "capture/capture_handle.hpp"
#include "capture/source.hpp"

namespace velorin::session {

// At most this many captures run ahead at once, so that a burst of sign-ins
// is not a burst of encoders; the others start at their connections.
inline constexpr int kMaxCaptureAhead = 2;

class EarlyCapture {
  struct Place {};

 public:
  explicit EarlyCapture(Place) {}
  ~EarlyCapture();
  EarlyCapture(const EarlyCapture&) = delete;
  EarlyCapture& operator=(const EarlyCapture&) = delete;

  // The queues the capture feeds (unbounded, as the session's own): the
  // session adopts them, senders included, for later starts of capture.
  struct Queues {
    async::Sender<capture::EncodedFrame> frames_tx;
    async::Receiver<capture::EncodedFrame> frames_rx;
    async::Sender<capture::AudioPacket> audio_tx;
    async::Receiver<capture::AudioPacket> audio_rx;
  };

  // Starts a held native capture of `request`, with sound when `audio`;
  // null when the request would not capture natively or kMaxCaptureAhead
  // others exist.
  static std::shared_ptr<EarlyCapture> start(boost::asio::thread_pool& pool, capture::SourceRequest request,
                                             bool audio);

  // Handed over once, to the session's control loop.
  Queues queues;

  // The request it was started with (the screen, to compare with the current one).
  const capture::SourceRequest& request() const { return request_; }

  // Waits for the start; the held capture, or nullopt when it did not start
  // (the reason is logged), was taken before, or the wait was cancelled (then
  // release() stops it once started).
  boost::asio::awaitable<std::optional<capture::CaptureHandle>> take();

  // Lets go of a capture nobody took: stopped on the pool once its start is
  // over. Null is fine.
  static void release(boost::asio::thread_pool& pool, std::shared_ptr<EarlyCapture> early);

 private:
  // Blocks until the start is over.
  std::optional<capture::CaptureHandle> take_blocking();

  capture::SourceRequest request_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  std::optional<capture::CaptureHandle> handle_;
  async::OneShotReceiver started_;
};

}  // namespace velorin::session
