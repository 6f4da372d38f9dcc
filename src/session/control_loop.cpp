#include "session/control_loop.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/executors.hpp"
#include "capture/h264_encoder.hpp"
#include "capture/source.hpp"
#include "input/injection.hpp"
#include "platform/permissions.hpp"
#include "platform/programs.hpp"
#include "session/auth.hpp"
#include "session/early_capture.hpp"
#include "session/media_tasks.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

namespace velorin::session {
namespace {

using namespace asio::experimental::awaitable_operators;
const log::Target logger("velorin::session");

// What the loop waits for, from all five sources, in one queue.
struct Kick {};
struct Deadline {};
struct EventsEnded {};
struct ViewerGone {};
struct FfmpegExit {
  std::string text;
};
using LoopInput = std::variant<Kick, Deadline, SessionEvent, EventsEnded, FfmpegExit, wire::ClientMsg, ViewerGone>;

asio::awaitable<void> wait_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

// Each source is read by a small task that puts what it sees on the loop's
// queue and then waits to be cancelled, so nothing read is ever lost between
// two rounds of the loop.
asio::awaitable<void> from_kick(async::OneShotReceiver& kick, async::Sender<LoopInput>& out) {
  co_await kick.wait();
  co_await out.send(Kick{});
  co_await wait_forever();
}

// Forced key frames come at most this often, however often they are asked
// for: each costs many delta frames of bandwidth, and a viewer that asks for
// every frame would turn the stream into key frames only.
constexpr auto kKeyframeRequestInterval = std::chrono::milliseconds(250);

// A page that leaves closes its peer connection and then its socket; the
// two ends reach the host in either order. A channel that ends within this
// time of the connection's close is a viewer who left, not a failure.
constexpr auto kLeaveGrace = std::chrono::seconds(2);

constexpr const char* kTurnHint = "не удалось установить соединение — скорее всего нужен TURN-сервер (см. README)";

asio::awaitable<void> from_deadline(async::Sender<LoopInput>& out) {
  const auto deadline = clock::now() + kConnectDeadline;
  logger.debug("жду соединения до {} с", std::chrono::duration_cast<std::chrono::seconds>(kConnectDeadline).count());
  co_await clock::sleep_until(deadline);
  co_await out.send(Deadline{});
  co_await wait_forever();
}

asio::awaitable<void> from_events(async::Receiver<SessionEvent>& events, async::Sender<LoopInput>& out) {
  while (auto e = co_await events.receive()) co_await out.send(*e);
  co_await out.send(EventsEnded{});
  co_await wait_forever();
}

asio::awaitable<void> from_ffmpeg(async::Receiver<std::string>& exits, async::Sender<LoopInput>& out) {
  if (auto text = co_await exits.receive()) co_await out.send(FfmpegExit{std::move(*text)});
  co_await wait_forever();
}

asio::awaitable<void> from_viewer(transport::Transport& transport, async::Sender<LoopInput>& out) {
  for (;;) {
    auto next = co_await transport.recv();
    // The channel ended, or an unreadable message: the viewer is gone.
    auto* m = std::get_if<transport::received::Message>(&next);
    if (m == nullptr) break;
    co_await out.send(std::move(m->msg));
  }
  co_await out.send(ViewerGone{});
  co_await wait_forever();
}

// A media task the loop can stop and wait for.
class Task {
 public:
  template <typename Awaitable>
  void start(asio::any_io_executor ex, Awaitable task) {
    auto [tx, rx] = async::make_one_shot();
    done_ = std::move(rx);
    running_ = true;
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(cancel_.slot(), [tx = std::move(tx)](std::exception_ptr) mutable {
                     tx.fire();
                   }));
  }
  asio::awaitable<void> stop() {
    if (!running_) co_return;
    cancel_.emit(asio::cancellation_type::terminal);
    co_await done_.wait();
    running_ = false;
  }

 private:
  asio::cancellation_signal cancel_;
  async::OneShotReceiver done_;
  bool running_ = false;
};

class Loop {
 public:
  Loop(SessionMedia media, transport::Transport& transport, const app::AppHandle& state)
      : m_(std::move(media)), transport_(transport), state_(state) {}
  // A capture started ahead that nothing took (the set-up failed) stops on
  // the pool.
  ~Loop() { EarlyCapture::release(state_->executors->blocking(), std::move(m_.early_capture)); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::awaitable<Result<>> run(async::OneShotReceiver kick) {
    ex_ = co_await asio::this_coro::executor;
    // Set-up: the local socket for ffmpeg's RTP, the queues, the bit rate.
    auto inlet = FfmpegInlet::open(ex_);
    if (!inlet) co_return fail(std::move(inlet.error()));
    rtp_inlet_ = std::make_shared<FfmpegInlet>(std::move(*inlet));

    auto [exit_tx, exit_rx] = async::make_queue<std::string>(0);
    ffmpeg_exit_ = std::move(exit_tx);
    // A capture started ahead already feeds its own queues: they become the
    // session's.
    EarlyCapture::Queues queues;
    if (m_.early_capture) {
      queues = std::move(m_.early_capture->queues);
    } else {
      std::tie(queues.frames_tx, queues.frames_rx) = async::make_queue<capture::EncodedFrame>(0);
      std::tie(queues.audio_tx, queues.audio_rx) = async::make_queue<capture::AudioPacket>(0);
    }
    video_frames_ = std::move(queues.frames_tx);
    frames_rx_ = std::move(queues.frames_rx);
    if (m_.audio_track) audio_packets_ = std::move(queues.audio_tx);
    audio_rx_ = std::move(queues.audio_rx);
    max_bitrate_ = current_bitrate_ = state_->config.bitrate_bps;

    auto [in_tx, in_rx] = async::make_queue<LoopInput>(64);
    Result<> outcome;
    std::exception_ptr escaped;
    try {
      auto result = co_await (sources(kick, in_tx, exit_rx) || serve(in_rx));
      outcome = std::get<1>(std::move(result));
    } catch (...) {
      escaped = std::current_exception();
    }
    // The media tasks, capture and the peer connection are stopped however
    // the loop ended, a cancellation of the whole session included: the
    // media tasks refer to this loop, so it must not go before them. From
    // here on the session finishes in its own time, deaf to cancellation.
    co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) {
      return asio::cancellation_type::none;
    });
    co_await finish();
    if (escaped) std::rethrow_exception(escaped);
    co_return outcome;
  }

 private:
  asio::awaitable<void> sources(async::OneShotReceiver& kick, async::Sender<LoopInput>& out,
                                async::Receiver<std::string>& exits) {
    co_await (from_kick(kick, out) || from_deadline(out) || from_events(m_.events, out) || from_ffmpeg(exits, out) ||
              from_viewer(transport_, out));
  }

  asio::awaitable<Result<>> serve(async::Receiver<LoopInput>& in) {
    for (;;) {
      auto item = co_await in.receive();
      if (!item) co_return Result<>{};
      if (std::holds_alternative<Kick>(*item)) {
        (void)co_await send_msg(transport_, wire::server_msg::Kicked{});
        co_return Result<>{};
      }
      if (std::holds_alternative<Deadline>(*item)) {
        if (!connected_) co_return fail(kTurnHint);
        continue;
      }
      if (auto* e = std::get_if<SessionEvent>(&*item)) {
        // ICE that gives up before the first connection (long before the
        // deadline) means the viewer's candidates cannot be reached: the
        // viewer needs the same hint as at the deadline.
        if (*e == SessionEvent::Failed) co_return fail(connected_ ? "соединение: failed" : kTurnHint);
        if (*e == SessionEvent::Closed) {
          if (co_await viewer_leaves(in)) co_return Result<>{};
          co_return fail("соединение: closed");
        }
        if (*e == SessionEvent::Connected && !connected_) {
          if (auto r = co_await on_connected(); !r) co_return r;
        }
        continue;
      }
      if (std::holds_alternative<EventsEnded>(*item) || std::holds_alternative<ViewerGone>(*item))
        co_return Result<>{};
      if (auto* f = std::get_if<FfmpegExit>(&*item))
        co_return fail("ffmpeg завершился ({}). Проверь разрешение «Запись экрана»", f->text);
      if (auto r = co_await on_message(std::get<wire::ClientMsg>(*item)); !r) co_return r;
    }
  }

  // True when the viewer's channel ends within kLeaveGrace; what else
  // arrives meanwhile is of no use to a session whose connection is closed.
  asio::awaitable<bool> viewer_leaves(async::Receiver<LoopInput>& in) {
    const auto deadline = clock::now() + kLeaveGrace;
    for (;;) {
      const auto left = deadline - clock::now();
      if (left <= clock::duration::zero()) co_return false;
      auto item = co_await clock::with_timeout(in.receive(), left);
      if (!item || !*item) co_return false;
      if (std::holds_alternative<ViewerGone>(**item)) co_return true;
    }
  }

  // At most one forced key frame per kKeyframeRequestInterval; requests in
  // between are dropped (the one before will bring the picture back).
  void request_keyframe() {
    if (!capture_) return;
    const auto now = clock::now();
    if (last_keyframe_request_ && now - *last_keyframe_request_ < kKeyframeRequestInterval) return;
    last_keyframe_request_ = now;
    capture_->request_keyframe();
  }

  asio::awaitable<Result<>> on_message(const wire::ClientMsg& msg) {
    namespace cm = wire::client_msg;
    if (const auto* s = std::get_if<cm::Screen>(&msg)) co_return co_await switch_screen(s->index);
    if (std::holds_alternative<cm::Keyframe>(msg)) {
      request_keyframe();
    } else if (const auto* b = std::get_if<cm::Bitrate>(&msg)) {
      current_bitrate_ = clamp_bitrate(b->bps, max_bitrate_);
      if (capture_) capture_->set_bitrate(current_bitrate_);
      logger.debug("битрейт {} кбит/с", current_bitrate_ / 1000);
    } else if (std::holds_alternative<cm::Ping>(msg)) {
      (void)co_await send_msg(transport_, wire::server_msg::Pong{});
    }
    co_return Result<>{};
  }

  asio::awaitable<void> send_screens() {
    (void)co_await send_msg(transport_, wire::server_msg::Screens{input::list_screens(), current_screen()});
  }

  std::uint64_t current_screen() const { return state_->input->current_screen.load(std::memory_order_relaxed); }

  asio::awaitable<Result<>> start_capture() {
    // A new ffmpeg child sends from ports of its own; from now on only they
    // reach the video track.
    auto ports = rtp_inlet_->expect_new_child();
    if (!ports) co_return fail(std::move(ports.error()));
    const auto& cfg = state_->config;
    capture::SourceRequest request{.codec = m_.codec,
                                   .native_allowed = cfg.native,
                                   .screen = current_screen(),
                                   .fps = cfg.fps,
                                   .width = cfg.width,
                                   .bitrate_bps = current_bitrate_,
                                   .ffmpeg_bitrate = cfg.bitrate,
                                   .ffmpeg_program = cfg.ffmpeg,
                                   .rtp_port = rtp_inlet_->port(),
                                   .ffmpeg_rtp_port = ports->rtp,
                                   .ffmpeg_rtcp_port = ports->rtcp,
                                   .ffmpeg_executor = state_->executors->next()};
    // The job owns everything it uses: no `this`, no references into the
    // session's coroutine frames.
    auto& pool = state_->executors->blocking();
    auto started = co_await async::run_blocking(
        pool, [request = std::move(request), exit = ffmpeg_exit_, frames = video_frames_, audio = audio_packets_] {
          return capture::start_video_source(request, exit, frames, audio);
        });
    if (!started) co_return fail(started.error());
    capture_.emplace(std::move(*started));
    co_return Result<>{};
  }

  // The capture started ahead, released, when it shows the current screen;
  // otherwise (none, it failed, or the screen changed since) a fresh start.
  asio::awaitable<Result<>> begin_capture() {
    if (auto early = std::exchange(m_.early_capture, nullptr)) {
      auto handle = co_await early->take();
      EarlyCapture::release(state_->executors->blocking(), early);  // what a cancelled wait left
      if (handle && early->request().screen == current_screen()) {
        capture_.emplace(std::move(*handle));
        if (current_bitrate_ != early->request().bitrate_bps) capture_->set_bitrate(current_bitrate_);
        capture_->release();
        co_return Result<>{};
      }
      if (handle) co_await stop(std::move(*handle));
    }
    co_return co_await start_capture();
  }

  // Stopping waits for the capture framework (or signals ffmpeg's end).
  asio::awaitable<void> stop(capture::CaptureHandle handle) {
    auto old = std::make_shared<capture::CaptureHandle>(std::move(handle));
    co_await async::run_blocking(state_->executors->blocking(), [old]() mutable {
      old.reset();
      return true;
    });
  }

  asio::awaitable<void> stop_capture() {
    if (!capture_) co_return;
    auto handle = std::move(*capture_);
    capture_.reset();
    co_await stop(std::move(handle));
  }

  void mark(StartTimeline::Step step) const {
    if (m_.timeline) m_.timeline->mark(step);
  }

  asio::awaitable<Result<>> on_connected() {
    connected_ = true;
    mark(StartTimeline::Step::connected);
    (void)co_await send_msg(transport_, wire::server_msg::Status{"connected"});
    co_await send_screens();
    (void)co_await send_msg(transport_, wire::server_msg::Permissions{platform::screen_capture_access(),
                                                                       platform::accessibility_trusted()});
    if (auto pid = process::spawn(platform::program_path("/usr/bin/caffeinate"), {"-d", "-u"})) keep_awake_ = *pid;

    if (auto r = co_await begin_capture(); !r) co_return r;
    mark(StartTimeline::Step::capture);
    if (audio_rx_ && m_.audio_track) {
      audio_task_.start(ex_, audio_rtp_task(std::move(audio_rx_), m_.audio_track));
    }
    audio_rx_.reset();
    (void)co_await send_msg(transport_, wire::server_msg::Video{capture_->is_native(), max_bitrate_});
    if (!forward_started_) {
      forward_started_ = true;
      forward_task_.start(ex_, rtp_forward_task(rtp_inlet_, m_.video_track, m_.video_ssrc, state_->config.fps,
                                                m_.video_payload_type, m_.timeline));
    }
    if (frames_rx_) {
      video_task_.start(ex_, video_rtp_task(std::move(frames_rx_), m_.video_track, m_.timeline));
    }
    co_return Result<>{};
  }

  asio::awaitable<Result<>> switch_screen(std::uint64_t index) {
    auto screens = input::list_screens();
    if (index < screens.size() && index != current_screen()) {
      logger.info("переключаю на экран {}", index);
      input::release_mouse_buttons(*state_->input);
      state_->input->current_screen.store(static_cast<std::size_t>(index), std::memory_order_relaxed);
      if (connected_) {
        co_await stop_capture();
        if (auto r = co_await start_capture(); !r) co_return r;
      }
    }
    co_await send_screens();
    co_return Result<>{};
  }

  asio::awaitable<void> finish() {
    co_await forward_task_.stop();
    co_await video_task_.stop();
    co_await audio_task_.stop();
    co_await stop_capture();
    EarlyCapture::release(state_->executors->blocking(), std::move(m_.early_capture));
    if (keep_awake_) {
      ::kill(*keep_awake_, SIGKILL);
      (void)process::wait(*keep_awake_);
    }
    auto peer = std::move(m_.peer);
    co_await async::run_blocking(state_->executors->blocking(), [peer] {
      peer->close();
      return true;
    });
  }

  SessionMedia m_;
  transport::Transport& transport_;
  const app::AppHandle& state_;
  asio::any_io_executor ex_;
  std::shared_ptr<FfmpegInlet> rtp_inlet_;
  bool forward_started_ = false;  // the forwarder is started once per session
  async::Sender<std::string> ffmpeg_exit_;
  async::Sender<capture::EncodedFrame> video_frames_;
  async::Receiver<capture::EncodedFrame> frames_rx_;
  std::optional<async::Sender<capture::AudioPacket>> audio_packets_;
  async::Receiver<capture::AudioPacket> audio_rx_;
  std::uint32_t max_bitrate_ = 0;
  std::uint32_t current_bitrate_ = 0;
  bool connected_ = false;
  std::optional<capture::CaptureHandle> capture_;
  std::optional<clock::time_point> last_keyframe_request_;
  std::optional<pid_t> keep_awake_;
  Task forward_task_, video_task_, audio_task_;
};

}  // namespace

std::uint32_t clamp_bitrate(std::uint32_t requested, std::uint32_t max_bitrate) {
  return std::clamp(requested, kMinBitrate, std::max(max_bitrate, kMinBitrate));
}

asio::awaitable<Result<>> control_loop(SessionMedia media, transport::Transport& transport, const app::AppHandle& state,
                                       async::OneShotReceiver kick_signal) {
  Loop loop(std::move(media), transport, state);
  co_return co_await loop.run(std::move(kick_signal));
}

}  // namespace velorin::session
