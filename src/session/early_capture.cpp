/*
 * Starts a held native H.264 capture on the blocking pool before the connection is up, and hands
 * its handle to a single taker. start() counts live objects in a process-wide counter. It then
 * posts a job that starts the source and, under the mutex, stores the handle and sets done_,
 * before waking both the condition variable and the one-shot. take() waits on the one-shot from a
 * coroutine, while take_blocking() waits on the condition variable on the pool. release() posts
 * take_blocking(), so an untaken handle is destroyed on the pool.
 */
#include "session/early_capture.hpp"

#include <atomic>

#include <boost/asio/post.hpp>

#include "util/log.hpp"

namespace velorin::session {
namespace {
const log::Target logger("velorin::session");
// Counts live EarlyCapture objects: start() increments it before checking the cap and the
// destructor decrements it, so an object counts until its last owner (the posted job included)
// lets go.
std::atomic<int> g_live{0};
}  // namespace

EarlyCapture::~EarlyCapture() { g_live.fetch_sub(1); }

std::shared_ptr<EarlyCapture> EarlyCapture::start(boost::asio::thread_pool& pool, capture::SourceRequest request,
                                                  bool audio) {
  if (request.codec != capture::VideoCodec::H264 || !request.native_allowed) return nullptr;
  // fetch_add returns the count before the increment: with two alive it returns 2, which is not
  // below kMaxCaptureAhead, so the increment is undone and null is returned.
  if (g_live.fetch_add(1) >= kMaxCaptureAhead) {
    g_live.fetch_sub(1);
    return nullptr;
  }
  request.held = true;
  auto early = std::make_shared<EarlyCapture>(Place{});
  early->request_ = request;
  auto [frames_tx, frames_rx] = async::make_queue<capture::EncodedFrame>(0);
  auto [audio_tx, audio_rx] = async::make_queue<capture::AudioPacket>(0);
  std::optional<async::Sender<capture::AudioPacket>> sound;
  if (audio) sound = audio_tx;
  // A copy of the frame sender goes to the job while the original moves into queues, so both the
  // source and the session hold a sender.
  auto frames = frames_tx;
  early->queues = {std::move(frames_tx), std::move(frames_rx), std::move(audio_tx), std::move(audio_rx)};
  auto [started_tx, started_rx] = async::make_one_shot();
  early->started_ = std::move(started_rx);
  boost::asio::post(pool, [early, request = std::move(request), frames = std::move(frames), audio = std::move(sound),
                           started = std::move(started_tx)]() mutable {
    auto handle = capture::start_native_source(request, frames, audio);
    if (!handle) logger.debug("захват заранее не начат: {}", handle.error().display());
    {
      std::lock_guard lock(early->mutex_);
      // A failed start leaves handle_ empty but still sets done_, so neither kind of waiter is
      // left waiting.
      if (handle) early->handle_.emplace(std::move(*handle));
      early->done_ = true;
    }
    // Two wakeups because there are two kinds of waiter: take_blocking() on the condition
    // variable, and take() on the one-shot.
    early->ready_.notify_all();
    started.fire();
  });
  return early;
}

boost::asio::awaitable<std::optional<capture::CaptureHandle>> EarlyCapture::take() {
  co_await started_.wait();
  std::optional<capture::CaptureHandle> out;
  {
    // Not over only when the wait was cancelled: release() stops it later.
    std::lock_guard lock(mutex_);
    if (done_ && handle_) out.emplace(std::move(*handle_));
    // Moving out of an optional leaves it engaged, so the reset is what makes a later take() or
    // release() find nothing.
    handle_.reset();
  }
  co_return out;
}

std::optional<capture::CaptureHandle> EarlyCapture::take_blocking() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return done_; });
  // release() drops this result, so an untaken handle is destroyed here, on the pool thread.
  auto out = std::move(handle_);
  handle_.reset();
  return out;
}

void EarlyCapture::release(boost::asio::thread_pool& pool, std::shared_ptr<EarlyCapture> early) {
  if (!early) return;
  // The start was posted before this job: waiting for it here holds no other
  // job back. The capture stops here, on the pool.
  boost::asio::post(pool, [early = std::move(early)] { (void)early->take_blocking(); });
}

}  // namespace velorin::session
