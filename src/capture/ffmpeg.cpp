/*
 * Runs ffmpeg as a supervised child. ffmpeg_args builds the capture, filter, encoder and RTP
 * arguments from an FfmpegCommand. start_ffmpeg logs them quoted, spawns the child and starts two
 * detached coroutines on the executor. One logs the child's standard error line by line; the other
 * races a one-slot stop queue against the child's pidfd. FfmpegStop holds that queue's sending
 * side. The supervisor either kills and reaps the child silently, or reaps it after it exited on
 * its own and reports why on ffmpeg_exit.
 */
#include "capture/ffmpeg.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "async/spawn.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velorin::capture {
namespace asio = boost::asio;
namespace {

const log::Target logger("velorin::video");

constexpr std::uint32_t kMinFps = 10;
constexpr std::uint32_t kMaxFps = 120;
constexpr std::size_t kReadBuffer = 8192;

// Seeded once per thread, so no lock is needed; only the lowest bit is used.
bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// The local ports are added only when local_rtp_port is nonzero, with local_rtcp_port passed as
// given.
std::string rtp_url(const FfmpegCommand& c) {
  std::string url = fmt::format("rtp://127.0.0.1:{}?pkt_size=1200", c.rtp_port);
  if (c.local_rtp_port != 0)
    url += fmt::format("&localport={}&localrtcpport={}&localaddr=127.0.0.1", c.local_rtp_port, c.local_rtcp_port);
  return url;
}

}  // namespace

// Example: 12 processors give 8, 2 give 2, and -1 gives 4.
unsigned ffmpeg_threads(long online) { return online <= 0 ? 4 : static_cast<unsigned>(std::min(online, 8L)); }
unsigned ffmpeg_threads() { return ffmpeg_threads(::sysconf(_SC_NPROCESSORS_ONLN)); }

std::vector<std::string> ffmpeg_args(const FfmpegCommand& c) {
  // fps is clamped to 10..120, and the key frame interval -g is twice that: fps 240 gives
  // -framerate 120 and -g 240.
  const std::uint32_t rate = std::clamp(c.fps, kMinFps, kMaxFps);
  // With width 0 the filter only converts to the codec's pixel format. Otherwise it scales down to
  // at most width with an even height, and never scales up.
  const char* pix = c.codec == VideoCodec::H264 ? "nv12" : "yuv420p";
  // The backslash keeps the comma inside min() from ending the filter.
  std::string filter = c.width != 0
                           ? fmt::format("scale=w=min({}\\,iw):h=-2:flags=fast_bilinear,format={}", c.width, pix)
                           : fmt::format("format={}", pix);
  std::vector<std::string> a = {"-hide_banner",
                                "-loglevel",
                                "warning",
                                "-nostdin",
                                "-f",
                                "avfoundation",
                                "-capture_cursor",
                                "1",
                                "-capture_mouse_clicks",
                                "0",
                                "-framerate",
                                std::to_string(rate),
                                "-fflags",
                                "nobuffer",
                                "-probesize",
                                "32",
                                "-analyzeduration",
                                "0",
                                "-i",
                                fmt::format("Capture screen {}:none", c.screen),
                                "-vf",
                                std::move(filter),
                                "-g",
                                std::to_string(2 * rate),
                                // A key frame every 2 s of the clock too: when
                                // the screen is still, frames come seldom and
                                // a count of frames would leave a late viewer
                                // waiting.
                                "-force_key_frames",
                                "expr:gte(t,n_forced*2)"};
  // The configured bitrate string is passed as is to either encoder; threads reaches only libvpx.
  if (c.codec == VideoCodec::H264) {
    a.insert(a.end(), {"-c:v", "h264_videotoolbox", "-realtime", "1", "-prio_speed", "1", "-profile:v", "baseline",
                       "-b:v", c.bitrate, "-bf", "0", "-bsf:v", "dump_extra=freq=keyframe"});
  } else {
    a.insert(a.end(), {"-c:v",
                       "libvpx",
                       "-deadline",
                       "realtime",
                       "-cpu-used",
                       "8",
                       "-lag-in-frames",
                       "0",
                       "-error-resilient",
                       "1",
                       "-static-thresh",
                       "0",
                       "-undershoot-pct",
                       "95",
                       "-b:v",
                       c.bitrate,
                       "-threads",
                       std::to_string(c.threads),
                       "-auto-alt-ref",
                       "0"});
  }
  // Both encoders share this tail: no audio, and RTP output with the destination URL as the last
  // argument.
  a.insert(a.end(), {"-flags", "low_delay", "-flush_packets", "1", "-an", "-f", "rtp", "-payload_type", "102",
                     rtp_url(c)});
  return a;
}

std::string quote_argument(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

std::string quoted_command(const std::string& program, const std::vector<std::string>& args) {
  std::string out = quote_argument(program);
  for (const auto& a : args) out += ' ' + quote_argument(a);
  return out;
}

FfmpegStop& FfmpegStop::operator=(FfmpegStop&& o) noexcept {
  if (this != &o) {
    // Stops the child this object already controlled before taking over another.
    fire();
    tx_ = std::move(o.tx_);
  }
  return *this;
}

void FfmpegStop::fire() {
  if (!tx_) return;
  // Sending and then resetting makes repeat calls, including the destructor's, do nothing.
  tx_.try_send({});
  tx_.reset();
}

Result<FfmpegStop> start_ffmpeg(const FfmpegCommand& command, asio::any_io_executor executor,
                                const async::Sender<std::string>& ffmpeg_exit) {
  // The same argument vector is logged and spawned, so the log shows exactly what runs.
  auto args = ffmpeg_args(command);
  logger.info("запускаю ffmpeg: {}", quoted_command(command.program, args));
  auto child = process::ChildProcess::spawn(command.program, args);
  if (!child)
    return fail(std::move(child.error())
                    .context(fmt::format("не удалось запустить ffmpeg ({})", quote_argument(command.program))));
  spawn_detached(executor, ffmpeg_stderr_task(child->take_stderr()), "ffmpeg_stderr_task");
  // One slot suffices because fire sends at most once.
  auto [stop_tx, stop_rx] = async::make_queue<std::monostate>(1);
  spawn_detached(executor, ffmpeg_supervisor(std::move(*child), std::move(stop_rx), ffmpeg_exit), "ffmpeg_supervisor");
  return FfmpegStop(std::move(stop_tx));
}

asio::awaitable<void> ffmpeg_stderr_task(process::UniqueFd pipe) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, pipe.release());
  std::string buffer;
  buffer.reserve(kReadBuffer);
  for (;;) {
    boost::system::error_code ec;
    // n counts through the line feed. read_until may leave more bytes after it, and erase(0, n)
    // keeps them for the next line. Example: buffer "warn\r\nnext" with n 6 logs "warn" and keeps
    // "next".
    std::size_t n = co_await asio::async_read_until(in, asio::dynamic_buffer(buffer), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // At the end a last line without a line feed still counts.
    std::string_view line(buffer.data(), ec ? buffer.size() : n);
    if (!ec) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // At the end of the pipe, leftover text without a line feed is still logged once; the task
    // then ends at the ec check below.
    if (ec && line.empty()) co_return;
    if (!text::is_utf8(line)) co_return;
    logger.warn("ffmpeg: {}", line);
    if (ec) co_return;
    buffer.erase(0, n);
  }
}

asio::awaitable<void> ffmpeg_supervisor(process::ChildProcess child, async::Receiver<std::monostate> stop,
                                        async::Sender<std::string> ffmpeg_exit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Without a pidfd the exit cannot be awaited. The error is reported at once, and returning
  // destroys child, whose destructor kills and reaps it.
  auto watch_fd = child.take_exit_watch();
  if (!watch_fd) {
    stop.reset();
    ffmpeg_exit.try_send(watch_fd.error().display());
    co_return;
  }
  asio::posix::stream_descriptor exited(ex, watch_fd->release());
  // Readable once the child has ended.
  auto wait_exit = [&]() -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };

  // The || operator resumes with whichever finishes first and cancels the other; index 0 is the
  // stop.
  auto first = co_await (stop.receive() || wait_exit());
  // Both may be ready by now; neither is favoured.
  bool stop_ready = first.index() == 0 || stop.try_receive().has_value();
  bool exit_ready = first.index() == 1 || child.has_exited();
  if (stop_ready && (!exit_ready || coin_flip())) {
    if (!child.has_exited() && !child.kill()) co_return;  // the child's destructor tries once more
    for (;;) {
      auto reaped = child.try_reap();
      // A reap error or a collected status ends the supervisor. nullopt means the child is still
      // there, so it waits on the pidfd again; a wait error also ends it.
      if (!reaped || *reaped) co_return;
      if (co_await wait_exit()) co_return;
    }
  }

  stop.reset();
  std::string report;
  for (;;) {
    // The report is whichever comes first: the reap error, the described wait status, or the pidfd
    // wait's error.
    auto reaped = child.try_reap();
    if (!reaped) {
      report = reaped.error().display();
      break;
    }
    if (*reaped) {
      report = process::describe_status(**reaped);
      break;
    }
    if (auto ec = co_await wait_exit()) {
      report = ec.message();
      break;
    }
  }
  ffmpeg_exit.try_send(std::move(report));
}

}  // namespace velorin::capture
