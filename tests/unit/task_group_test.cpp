// Ending the runtime while independent tasks still run: each task of the
// group is cancelled and runs to its end on its own context before the
// contexts and the blocking pool go away, also when it is waiting for a
// blocking job that writes into its frame. Meant for the ASan build too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "async/executors.hpp"
#include "async/queue.hpp"
#include "env_fixture.hpp"
#include "session/session.hpp"

namespace velorin::async {
namespace {

using namespace std::chrono_literals;

// What the test sees of one member's life.
struct Trace {
  std::promise<void> waiting;  // the member reached its wait
  std::atomic<bool> past_wait{false};
  std::atomic<bool> job_done{false};
  std::thread::id ended_on;  // where the member's frame was unwound
};

// Records, from inside the member's frame, the thread on which it goes.
struct EndMark {
  Trace* trace;
  ~EndMark() { trace->ended_on = std::this_thread::get_id(); }
};

asio::awaitable<void> wait_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

struct WaitCase {
  const char* name;
  // The member's wait, given the runtime, the trace and a receiver whose
  // sender nobody ever uses.
  std::function<asio::awaitable<void>(Executors&, Trace&, Receiver<int>&)> wait;
  bool resumes;  // whether the member goes on after the wait once cancelled
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class GroupShutdown : public ::testing::TestWithParam<WaitCase> {};

TEST_P(GroupShutdown, MembersEndOnTheirOwnContextBeforeTheRuntimeGoes) {
  auto trace = std::make_shared<Trace>();
  auto reached = trace->waiting.get_future();
  auto [never_tx, never_rx] = make_queue<int>(0);
  {
    Executors rt(2, "test-worker", 1);
    ASSERT_TRUE(rt.tasks().spawn(
        rt.next(),
        [](Executors& rt, std::shared_ptr<Trace> t, Receiver<int> never, const WaitCase& c) -> asio::awaitable<void> {
          EndMark mark{t.get()};
          co_await c.wait(rt, *t, never);
          t->past_wait = true;
          co_await wait_forever();  // the cancellation reaches it here at the latest
        }(rt, trace, std::move(never_rx), GetParam()),
        "member"));
    ASSERT_EQ(reached.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(rt.tasks().size(), 1u);
  }  // the runtime ends here, with the member still waiting
  EXPECT_NE(trace->ended_on, std::thread::id()) << "the member's frame was never unwound";
  EXPECT_NE(trace->ended_on, std::this_thread::get_id()) << "unwound by the runtime's teardown, not on its context";
  EXPECT_EQ(trace->past_wait, GetParam().resumes);
  (void)never_tx;
}

INSTANTIATE_TEST_SUITE_P(
    Waits, GroupShutdown,
    ::testing::Values(WaitCase{"timer",
                               [](Executors&, Trace& t, Receiver<int>&) -> asio::awaitable<void> {
                                 t.waiting.set_value();
                                 co_await wait_forever();
                               },
                               false},
                      WaitCase{"queue",
                               [](Executors&, Trace& t, Receiver<int>& never) -> asio::awaitable<void> {
                                 t.waiting.set_value();
                                 (void)co_await never.receive();  // gives nothing when cancelled
                               },
                               true},
                      // A job that still writes into the waiting frame when the runtime is
                      // asked to end: the frame has to be there when it does, and the
                      // member resumes after it.
                      WaitCase{"blocking_job_into_the_frame",
                               [](Executors& rt, Trace& t, Receiver<int>&) -> asio::awaitable<void> {
                                 int written = 0;
                                 written = co_await run_blocking(rt.blocking(), [&t, &written] {
                                   t.waiting.set_value();
                                   std::this_thread::sleep_for(300ms);
                                   written = 7;  // into the suspended frame
                                   t.job_done = true;
                                   return written + 1;
                                 });
                                 EXPECT_EQ(written, 8);
                               },
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Group, RefusesNewMembersOnceEnding) {
  Executors rt(1, "test-worker", 1);
  rt.tasks().cancel_and_wait();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(rt.tasks().spawn(
      rt.next(),
      [](std::atomic<bool>& r) -> asio::awaitable<void> {
        r = true;
        co_return;
      }(ran),
      "late"));
  EXPECT_EQ(rt.tasks().size(), 0u);
  EXPECT_FALSE(ran);
}

TEST(Group, FinishedMembersLeaveTheGroup) {
  Executors rt(2, "test-worker", 1);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(rt.tasks().spawn(
        rt.next(),
        [](std::atomic<int>& d) -> asio::awaitable<void> {
          ++d;
          co_return;
        }(done),
        "short"));
  }
  for (int i = 0; i < 200 && rt.tasks().size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rt.tasks().size(), 0u);
  EXPECT_EQ(done, 20);
}

// A viewer's real session, stopped by the end of the runtime at a point
// where it waits: inside the approval dialog on the dialog thread (the
// stand-in answers after a delay, so the runtime has to wait for it), or
// admitted and waiting for its offer. Either way the session ends on its own
// context without a further word to the viewer.
class SessionShutdown : public test::EnvTest {};

TEST_F(SessionShutdown, EndsASessionWhereverItWaits) {
  ::setenv("VELORIN_SIM_DIR", home_.c_str(), 1);
  ::setenv("VELORIN_SIM_DIALOG", "allow", 1);
  ::setenv("VELORIN_SIM_DIALOG_DELAY", "1", 1);
  struct Case {
    const char* where;
    session::Admission admission;
    std::string first;  // the start of what the viewer gets before the end
    bool dialog;        // waits in the dialog, else for the offer
  };
  for (const auto& c : std::vector<Case>{
           {"approval dialog", session::Admission::lan, R"({"type":"status","text":"approval"})", true},
           {"waiting for the offer", session::Admission::relayed_owner, R"({"type":"auth_ok")", false}}) {
    auto [transport, carrier] = transport::make_transport();
    {
      Executors rt(2, "test-worker", 1);
      auto app = std::make_shared<app::AppState>(config::Config{}, ui::make_ui_state("", false),
                                                 std::make_shared<input::InputState>(0), &rt);
      ASSERT_TRUE(rt.tasks().spawn(
          rt.next(),
          [](transport::Transport t, app::AppHandle a, session::Admission how) -> asio::awaitable<void> {
            (void)co_await session::run_session("1.2.3.4", {}, std::move(t), std::move(a), how);
          }(std::move(transport), std::move(app), c.admission),
          "session"));
      auto first = asio::co_spawn(rt.next(), carrier.from_session.receive(), asio::use_future);
      ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << c.where;
      auto text = first.get();
      ASSERT_TRUE(text) << c.where;
      EXPECT_TRUE(text->starts_with(c.first)) << c.where << ": " << *text;
      if (c.dialog) {
        // The dialog's stand-in has been started: the session waits for it.
        auto started = [&] {
          return test::read_all(home_ / "programs.jsonl").find("osascript") != std::string::npos;
        };
        for (auto until = std::chrono::steady_clock::now() + 10s; !started();) {
          ASSERT_LT(std::chrono::steady_clock::now(), until) << "the dialog never started";
          std::this_thread::sleep_for(10ms);
        }
      } else {
        // A ping answered: the session is in its wait for the offer.
        auto sent = asio::co_spawn(rt.next(), carrier.to_session.send(R"({"type":"ping"})"), asio::use_future);
        ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << c.where;
        auto pong = asio::co_spawn(rt.next(), carrier.from_session.receive(), asio::use_future);
        ASSERT_EQ(pong.wait_for(10s), std::future_status::ready) << c.where;
        EXPECT_EQ(pong.get(), std::optional<std::string>(R"({"type":"pong"})")) << c.where;
      }
    }
    // The session has ended: its channel is closed with nothing after the
    // first message (the "auth_ok" the dialog would have given included).
    asio::io_context io;
    auto rest = asio::co_spawn(io, carrier.from_session.receive(), asio::use_future);
    io.run();
    EXPECT_EQ(rest.get(), std::nullopt) << c.where;
  }
  auto journal = test::read_all(home_ / "programs.jsonl");
  EXPECT_NE(journal.find("osascript"), std::string::npos) << journal;
}

}  // namespace
}  // namespace velorin::async
