// The ffmpeg child: spawn errors, its standard error in the log, kill and
// reap on stop, a report when it exits on its own, and the simulated Mac's
// stand-in streaming real RTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/executors.hpp"
#include "capture/ffmpeg.hpp"
#include "env_fixture.hpp"
#include "media_test_support.hpp"
#include "util/log.hpp"

namespace velorin::capture {
namespace {

using namespace std::chrono_literals;

// The next text on the queue, or nullopt at its end (every sender gone);
// "<timeout>" when neither happens in time.
std::optional<std::string> next_text(async::Receiver<std::string>& rx, std::chrono::milliseconds limit = 10s) {
  // The single receive callback fulfils the promise; a nullopt passed to it means every sender is
  // gone.
  std::promise<std::optional<std::string>> got;
  auto f = got.get_future();
  rx.receive([&got](std::optional<std::string> s) { got.set_value(std::move(s)); });
  if (f.wait_for(limit) != std::future_status::ready) return "<timeout>";
  return f.get();
}

// Adds an executor pool and an exit-report queue. start() runs start_ffmpeg on the next executor
// with the given program, and passes the sender that the supervisor reports an exit on.
class FfmpegProcess : public test::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // Logs at info so that StderrCapture sees both the launch line and the relayed ffmpeg lines.
    log::init_with("info", false);
  }
  Result<FfmpegStop> start(const std::string& program, FfmpegCommand cmd = {}) {
    cmd.program = program;
    return start_ffmpeg(cmd, rt_.next(), exit_tx_);
  }
  // Polls until the script has written its pid into HOME/file and the pid parses.
  pid_t pid_from(const std::string& file) {
    pid_t pid = 0;
    EXPECT_TRUE(test::eventually([&] { return std::istringstream(test::slurp(home_ / file)) >> pid; }));
    return pid;
  }

  async::Executors rt_{2, "test-worker", 1};
  // A capacity-0 queue; exit_tx_ and exit_rx_ are declared after it so they bind to already-built
  // members.
  std::pair<async::Sender<std::string>, async::Receiver<std::string>> q_ = async::make_queue<std::string>(0);
  async::Sender<std::string>& exit_tx_ = q_.first;
  async::Receiver<std::string>& exit_rx_ = q_.second;
};

// A failed spawn reports the quoted program and the system error text, and the launch line is
// logged before the attempt even when it fails.
TEST_F(FfmpegProcess, SpawnFailuresNameTheProgram) {
  auto not_exec = test::write_script(home_, "not-exec", "exit 0");
  ::chmod(not_exec.c_str(), 0644);
  struct Case {
    std::string program, expected;
  };
  for (const auto& c : {Case{"/nonexistent/ffmpeg", R"(не удалось запустить ffmpeg ("/nonexistent/ffmpeg"): )"
                                                    "No such file or directory"},
                        Case{"velorin-no-such-ffmpeg", R"(не удалось запустить ffmpeg ("velorin-no-such-ffmpeg"): )"
                                                       "No such file or directory"},
                        Case{not_exec, "не удалось запустить ffmpeg (\"" + not_exec + "\"): Permission denied"}}) {
    test::StderrCapture log;
    auto r = start(c.program);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.expected);
    // The logged command starts with quote_argument of the program, then the first argument
    // quoted.
    EXPECT_TRUE(
        log.contains("INFO  velorin::video] запускаю ffmpeg: " + quote_argument(c.program) + " \"-hide_banner\""))
        << log.text();
  }
}

// Dropping the FfmpegStop handle kills and reaps the child, and the supervisor sends no exit
// report.
TEST_F(FfmpegProcess, StopKillsAndReapsWithoutAReport) {
  // The script records its pid, writes two stderr lines, then execs sleep, so the recorded pid is
  // the process that stays alive.
  auto program = test::write_script(home_, "ffmpeg",
                                    "echo $$ > \"$HOME/pid\"\n"
                                    "printf 'first warning\\n' >&2\n"
                                    "printf 'with cr\\r\\n' >&2\n"
                                    "exec sleep 1000");
  test::StderrCapture log;
  auto stop = start(program);
  ASSERT_TRUE(stop) << stop.error().display();
  const pid_t pid = pid_from("pid");
  // A line ending in CRLF is logged with the CR removed.
  ASSERT_TRUE(test::eventually([&] { return log.contains("ffmpeg: with cr\n"); })) << log.text();
  // Relayed stderr lines are logged at WARN with the "ffmpeg: " prefix.
  EXPECT_TRUE(log.contains("WARN  velorin::video] ffmpeg: first warning\n"));
  EXPECT_TRUE(test::process_exists(pid));

  stop = FfmpegStop();  // the handle goes
  // Gone and reaped: not even a zombie is left.
  EXPECT_TRUE(test::eventually([&] { return !test::process_exists(pid); }, 5s));
  // Once the test drops its own sender, the queue closes only when the supervisor's copy is gone
  // too, so nullopt means the supervisor finished without sending.
  exit_tx_.reset();
  EXPECT_EQ(next_text(exit_rx_), std::nullopt);  // the supervisor ended without a word
}

// An exit on its own is reported as an exit code or a signal, and a final stderr line without a
// newline is still logged.
TEST_F(FfmpegProcess, AnExitOnItsOwnIsReportedWithItsStatus) {
  struct Case {
    std::string body, report, logged;
  };
  for (const auto& c :
       {Case{"printf 'bye\\n' >&2; exit 3", "exit status: 3", "ffmpeg: bye\n"},
        Case{"printf 'tail without newline' >&2; exit 0", "exit status: 0", "ffmpeg: tail without newline\n"},
        Case{"kill -9 $$", "signal: 9 (SIGKILL)", ""}}) {
    auto program = test::write_script(home_, "ffmpeg", c.body);
    test::StderrCapture log;
    auto stop = start(program);
    ASSERT_TRUE(stop);
    EXPECT_EQ(next_text(exit_rx_), c.report);
    if (!c.logged.empty()) EXPECT_TRUE(test::eventually([&] { return log.contains(c.logged); })) << log.text();
  }
}

// Stderr relaying stops at the first line that is not UTF-8, so later lines are never logged even
// though the child keeps running.
TEST_F(FfmpegProcess, StandardErrorEndsAtTheFirstLineThatIsNotUtf8) {
  auto program = test::write_script(home_, "ffmpeg", "printf 'before\\n\\377\\nafter\\n' >&2; exec sleep 1000");
  test::StderrCapture log;
  auto stop = start(program);
  ASSERT_TRUE(stop);
  ASSERT_TRUE(test::eventually([&] { return log.contains("ffmpeg: before"); }));
  // Gives any later line time to reach the log before checking that it did not.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(log.contains("after")) << log.text();
}

// The child has already exited and stop is fired before the supervisor starts, so either the exit
// report or the stop may be chosen. The loop runs up to 24 times until both outcomes have been
// seen.
TEST_F(FfmpegProcess, WhenStopAndExitAreBothReadyEitherMayWin) {
  int reported = 0, stopped = 0;
  for (int i = 0; i < 24 && (reported == 0 || stopped == 0); ++i) {
    auto child = process::ChildProcess::spawn("/bin/true", {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(test::eventually([&] { return child->has_exited(); }));
    auto [stop_tx, stop_rx] = async::make_queue<std::monostate>(1);
    // The stop queue has capacity 1, so fire() can enqueue before the supervisor runs.
    FfmpegStop(std::move(stop_tx)).fire();
    auto [tx, rx] = async::make_queue<std::string>(0);
    auto done = boost::asio::co_spawn(rt_.next(), ffmpeg_supervisor(std::move(*child), std::move(stop_rx), tx),
                                      boost::asio::use_future);
    // Drops the test's sender, and after done.get() try_receive sees only what the supervisor
    // itself sent.
    tx.reset();
    done.get();
    auto text = rx.try_receive();
    if (text) {
      EXPECT_EQ(*text, "exit status: 0");
      ++reported;
    } else {
      ++stopped;
    }
  }
  EXPECT_GT(reported, 0);
  EXPECT_GT(stopped, 0);
}

// A UDP socket on 127.0.0.1 with a system-chosen port.
class UdpSink {
 public:
  // Binds to loopback with port 0 so the system picks a free port, which is read back with
  // getsockname. The 200 ms receive timeout lets the receive loop recheck its deadline.
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSink() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Datagrams received within `limit`, at most `count`.
  std::vector<std::vector<std::uint8_t>> receive(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint8_t> buf(2048);
    // Timeouts and errors from recv just loop until the count or the deadline is reached.
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(FfmpegProcess, TheStandInStreamsRtpWithPayloadType102) {
  ::setenv("VELORIN_SIM_DIR", home_.c_str(), 1);
  for (auto codec : {VideoCodec::H264, VideoCodec::Vp8}) {
    // The journal is removed so the entry found below belongs to this codec's run.
    std::filesystem::remove(home_ / "programs.jsonl");
    UdpSink sink;
    FfmpegCommand cmd{.codec = codec, .fps = 10, .width = 320, .bitrate = "1M", .rtp_port = sink.port(), .threads = 2};
    auto stop = start(VELORIN_SOURCE_DIR "/sim/ffmpeg", cmd);
    ASSERT_TRUE(stop) << stop.error().display();
    auto packets = sink.receive(20, 20s);
    ASSERT_GE(packets.size(), 20u) << to_string(codec);
    // Bytes 8 to 11 of the RTP header hold the SSRC, big-endian.
    const auto ssrc = [](const auto& p) { return (p[8] << 24) | (p[9] << 16) | (p[10] << 8) | p[11]; };
    for (const auto& p : packets) {
      ASSERT_GE(p.size(), 12u);
      EXPECT_LE(p.size(), 1200u);
      EXPECT_EQ(p[0] >> 6, 2);      // RTP version
      EXPECT_EQ(p[1] & 0x7f, 102);  // payload type
      EXPECT_EQ(ssrc(p), ssrc(packets[0]));
    }
    // The journal names the stand-in's process, which became the real ffmpeg.
    auto journal = test::slurp(home_ / "programs.jsonl");
    EXPECT_NE(journal.find(R"("program":"ffmpeg","args":["-hide_banner")"), std::string::npos) << journal;
    const auto at = journal.find("\"pid\":");
    ASSERT_NE(at, std::string::npos);
    // Parses the digits that follow "pid": in the journal.
    const pid_t pid = std::stoi(journal.substr(at + 6));
    EXPECT_NE(test::slurp("/proc/" + std::to_string(pid) + "/cmdline").find("lavfi"), std::string::npos);

    stop = FfmpegStop();
    EXPECT_TRUE(test::eventually([&] { return !test::process_exists(pid); }, 5s)) << to_string(codec);
  }
}

TEST_F(FfmpegProcess, TheStandInFailsForADisplayPastTheList) {
  ::setenv("VELORIN_SIM_DISPLAYS", "1512x982,1920x1080@1512,0", 1);
  test::StderrCapture log;
  auto stop = start(VELORIN_SOURCE_DIR "/sim/ffmpeg", {.fps = 10, .screen = 2, .rtp_port = 9});
  ASSERT_TRUE(stop);
  EXPECT_EQ(next_text(exit_rx_), "exit status: 1");
  EXPECT_TRUE(test::eventually([&] { return log.contains("ffmpeg: Capture screen 2:none: Input/output error"); }))
      << log.text();
  EXPECT_TRUE(log.contains("Invalid device index"));
}

}  // namespace
}  // namespace velorin::capture
