#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "env_fixture.hpp"
#include "platform/programs.hpp"
#include "system/system.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velorin::system {
namespace {

// Counts newline characters, one per complete journal line.
std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(LinkUrl, Schemes) {
  struct Case {
    const char* relay;
    const char* token;
    const char* page;
  };
  for (auto tc : std::vector<Case>{
           {"wss://r.example", "tok", "https://r.example/d/tok"},
           {"ws://r.example:8000", "tok", "http://r.example:8000/d/tok"},
           {"wss://r.example/base", "t", "https://r.example/base/d/t"},
           {"https://r.example", "t", "https://r.example/d/t"},
           {"r.example", "", "r.example/d/"},
           {"x wss://a wss://b", "t", "x https://a wss://b/d/t"},
       }) {
    // The first ws or wss scheme becomes http or https, even mid-string and only once. Other text
    // is kept, and "/d/" plus the token is appended.
    EXPECT_EQ(link_url(tc.relay, tc.token), tc.page) << tc.relay;
  }
}

TEST(Notify, ScriptIsSafe) {
  // Double quotes become single quotes, so the text cannot end the AppleScript string.
  EXPECT_EQ(notification_script("Подключён \"Bob\""),
            "display notification \"Подключён 'Bob'\" with title \"Velorin\"");
  // Backslashes are dropped and the newline is kept.
  EXPECT_EQ(notification_script("a\\\" & quit \\b\nc"),
            "display notification \"a' & quit b\nc\" with title \"Velorin\"");
}

TEST(Process, StatusWording) {
  auto r = process::run_capture("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(process::describe_status(r->status), "exit status: 3");
  // The shell kills itself, so the status is a signal, not an exit code.
  r = process::run_capture("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r);
  EXPECT_EQ(process::describe_status(r->status), "signal: 9 (SIGKILL)");
  r = process::run_capture("/bin/sh", {"-c", "echo out; echo err >&2"});
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  // A program that cannot be started gives an error instead of a result.
  EXPECT_FALSE(process::run_capture("/nonexistent/program", {}));
}

TEST(Process, ChildSeesNoDescriptorOfOurs) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  auto r = process::run_capture("/bin/sh", {"-c", "ls /proc/self/fd | wc -l"});
  ::close(fd);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls itself opens.
  EXPECT_EQ(text::trim(r->out), "4");
}

TEST(Process, DetachedChildrenAreReaped) {
  auto pid = process::spawn("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(pid);
  process::reap_in_background(*pid);
  // Polls for up to 2 s. An unreaped zombie keeps its /proc entry, so the entry vanishing means
  // the child was reaped.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
    if (!stat) return;  // gone: reaped
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "child " << *pid << " still exists (zombie)";
}

class StandIns : public test::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    ::setenv("VELORIN_SIM_DIR", home_.c_str(), 1);
  }
  std::string journal() { return test::read_all(home_ / "programs.jsonl"); }
};

TEST_F(StandIns, RunCheckedReportsTheExitStatus) {
  EXPECT_TRUE(run_checked("/bin/launchctl", {"bootstrap", "gui/0", "/x.plist"}));
  ::setenv("VELORIN_SIM_LAUNCHCTL_EXIT", "3", 1);
  auto r = run_checked("/bin/launchctl", {"bootstrap", "gui/0", "/x.plist"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "/bin/launchctl завершился с exit status: 3");
  r = run_checked("/usr/bin/nosuchprogram", {"a", "b"});
  ASSERT_FALSE(r);
  // A missing program reports the system error text alone.
  EXPECT_EQ(r.error().display(), "No such file or directory");
}

TEST_F(StandIns, NotifyAndOpenGoThroughTheStandIns) {
  notify("Удалённый доступ отключён \"x\"");
  open_with_system("https://velorin.cloud/account");
  // Polls for up to 3 s until two lines appear, so the test does not rely on the calls having
  // finished when they return.
  for (int i = 0; i < 300 && lines(journal()) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto j = journal();
  EXPECT_NE(j.find(R"({"program":"/usr/bin/osascript","args":["-e","display notification \"Удалённый доступ отключён 'x'\" with title \"Velorin\""])"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"({"program":"/usr/bin/open","args":["https://velorin.cloud/account"])"), std::string::npos) << j;
}

TEST(ProgramPath, ResolvesToStandIns) {
  // Each system path maps to a script of the same name in the source tree's sim directory.
  EXPECT_EQ(platform::program_path("/usr/bin/osascript"), std::string(VELORIN_SOURCE_DIR) + "/sim/osascript");
  EXPECT_EQ(platform::program_path("/bin/launchctl"), std::string(VELORIN_SOURCE_DIR) + "/sim/launchctl");
}

}  // namespace
}  // namespace velorin::system
