// The per-channel input task: messages from the feed, the end of the channel.
#include "input/input_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/executors.hpp"
#include "env_fixture.hpp"
#include "platform/displays_sim.hpp"
#include "platform/input_sim.hpp"

namespace velorin::input {
namespace {

using namespace std::chrono_literals;
namespace pin = platform::input;

class InputTask : public test::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // Two displays, so the state's display index (1 below) shifts points by display 0's width of
    // 1512.
    platform::sim::set_displays("1512x982,1920x1080@1512,0");
    pin::sim::clear_journal();
  }
  void TearDown() override {
    pin::sim::clear_journal();
    platform::sim::reset_displays();
    EnvTest::TearDown();
  }
  async::Executors rt_{2, "test-worker", 1};
};

TEST_F(InputTask, ChannelEndReleasesTheHeldButtonWhereThePointerIs) {
  // Bound to display 1, whose left edge is x 1512, so (0, 0) posts at (1512, 0).
  auto state = std::make_shared<InputState>(1);
  // The task takes sole ownership of rx; the test keeps feed to push and close.
  auto [feed, rx] = InputFeed::make();
  auto done = boost::asio::co_spawn(rt_.next(), input_task(std::move(rx), state), boost::asio::use_future);
  feed->push(R"({"t":"d","b":0,"x":0,"y":0})");
  // The array form is also read as a move: (1, 0.5) on display 1 gives 1512+1919=3431 by
  // 1079*0.5=539.5, and it posts a drag because left is held.
  feed->push(R"(["m",1,0.5])");
  feed->push(R"({"t":"m","x":0.25,"y":0}{"t":"m","x":0,"y":0})");  // trailing text: dropped
  // Closing ends the task, which then releases the held left button at the last pointer position
  // with a count of 1, giving the third event.
  feed->close();
  feed->push(R"({"t":"m","x":0,"y":0})");  // after the close: never delivered
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto j = pin::sim::journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].type, pin::EventType::left_mouse_down);
  EXPECT_EQ(j[0].location, (pin::Point{1512, 0}));
  EXPECT_EQ(j[1].type, pin::EventType::left_mouse_dragged);
  EXPECT_EQ(j[1].location, (pin::Point{3431, 539.5}));
  EXPECT_EQ(j[2].type, pin::EventType::left_mouse_up);
  EXPECT_EQ(j[2].location, (pin::Point{3431, 539.5}));
  EXPECT_EQ(j[2].click_state, 1);
  EXPECT_FALSE(state->clicks.left_held);
}

TEST_F(InputTask, TwoChannelsShareOneState) {
  // Both tasks below act on this one state, so a button held through one channel is known to the
  // other.
  auto state = std::make_shared<InputState>(0);
  auto [ctl, ctl_rx] = InputFeed::make();
  auto [mv, mv_rx] = InputFeed::make();
  auto a = boost::asio::co_spawn(rt_.next(), input_task(std::move(ctl_rx), state), boost::asio::use_future);
  auto b = boost::asio::co_spawn(rt_.next(), input_task(std::move(mv_rx), state), boost::asio::use_future);
  ctl->push(R"({"t":"d","b":1,"x":0.1,"y":0.1})");
  // Waiting for the press keeps the cross-channel order fixed, so the move sees the right button
  // held.
  ASSERT_TRUE(pin::sim::wait_for_events(1, 5s));
  mv->push(R"({"t":"m","x":0.2,"y":0.2})");
  ASSERT_TRUE(pin::sim::wait_for_events(2, 5s));
  EXPECT_EQ(pin::sim::journal()[1].type, pin::EventType::right_mouse_dragged);
  // The move channel's end releases the button pressed through the other one.
  mv->close();
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  // Closing the second channel adds nothing, since the first channel's end already released the
  // only held button.
  ctl->close();
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  auto j = pin::sim::journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[2].type, pin::EventType::right_mouse_up);
}

}  // namespace
}  // namespace velorin::input
