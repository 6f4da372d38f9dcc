#pragma once
// The ffmpeg pipeline: an ffmpeg child grabs the display, encodes it
// (h264_videotoolbox or libvpx) and sends RTP to the session's socket on
// 127.0.0.1. Its standard error is logged; it is killed and reaped when the
// stop signal comes, and an exit on its own is reported on `ffmpeg_exit`.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "async/queue.hpp"
#include "async/sync.hpp"
#include "util/process.hpp"
#include "capture/media.hpp"
#include "util/error.hpp"

namespace velorin::capture {

struct FfmpegCommand {
  std::string program;
  VideoCodec codec = VideoCodec::H264;
  std::uint32_t fps = 60;
  std::uint32_t width = 1920;  // 0: no limit
  std::string bitrate = "8M";  // as configured, ffmpeg's own syntax
  std::size_t screen = 0;      // index in the display list
  std::uint16_t rtp_port = 0;
  // The local ports ffmpeg sends from, bound on 127.0.0.1 (0: ffmpeg picks
  // them): the receiving socket takes datagrams from the first one only.
  std::uint16_t local_rtp_port = 0;
  std::uint16_t local_rtcp_port = 0;
  unsigned threads = 4;  // VP8 encoder threads
};

// The encoder threads for `online` processors (sysconf's answer): at most 8,
// and 4 when the number is unknown (0 or negative).
unsigned ffmpeg_threads(long online);
unsigned ffmpeg_threads();

// The arguments after the program, in order.
std::vector<std::string> ffmpeg_args(const FfmpegCommand& command);

// The program and each argument in double quotes with backslash escapes,
// separated by spaces, as the start is logged.
std::string quoted_command(const std::string& program, const std::vector<std::string>& args);
std::string quote_argument(std::string_view s);

// The stop signal: the sending side fires when it is dropped.
class FfmpegStop {
 public:
  FfmpegStop() = default;
  explicit FfmpegStop(async::Sender<std::monostate> tx) : tx_(std::move(tx)) {}
  FfmpegStop(FfmpegStop&&) noexcept = default;
  FfmpegStop& operator=(FfmpegStop&& o) noexcept;
  ~FfmpegStop() { fire(); }
  void fire();

 private:
  async::Sender<std::monostate> tx_;
};

// Logs the command, spawns the child and starts `ffmpeg_stderr_task` and
// `ffmpeg_supervisor` on `executor`. The error, when the child cannot be
// spawned: "не удалось запустить ffmpeg ("path"): <system text>". Any thread.
Result<FfmpegStop> start_ffmpeg(const FfmpegCommand& command, boost::asio::any_io_executor executor,
                                const async::Sender<std::string>& ffmpeg_exit);

// Logs every line of the child's standard error as a warning; ends at the end
// of the pipe or at the first read error (a line that is not UTF-8 is one).
boost::asio::awaitable<void> ffmpeg_stderr_task(process::UniqueFd pipe);

// Waits for the stop signal (fired or dropped) or the child's exit, whichever
// comes first (at random when both are ready). Stop: kill and reap, report
// nothing. Exit: reap and send the wait status (or the wait's error) on
// `ffmpeg_exit`.
boost::asio::awaitable<void> ffmpeg_supervisor(process::ChildProcess child, async::Receiver<std::monostate> stop,
                                               async::Sender<std::string> ffmpeg_exit);

}  // namespace velorin::capture
