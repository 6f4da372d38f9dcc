// Input messages posted as events, checked against the simulated Mac's journal.
#include <gtest/gtest.h>

#include <thread>

#include "env_fixture.hpp"
#include "input/injection.hpp"
#include "platform/displays_sim.hpp"
#include "platform/input_sim.hpp"
#include "platform/sim.hpp"

namespace velorin::input {
namespace {

using namespace std::chrono_literals;
namespace pin = platform::input;
using pin::EventType;
using Posted = pin::sim::PostedEvent;

// Each test starts with an empty journal and a fresh InputState on one 1025x1025 display, and
// TearDown undoes every simulator switch a test may have set.
class Injection : public test::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // Points map exactly: x = p / 1024 is point p.
    platform::sim::set_displays("1025x1025");
    // Cleared here so the journal holds only what this test posts.
    pin::sim::clear_journal();
  }
  void TearDown() override {
    // Turned off again so a test that leaves creation failing cannot break the next one.
    pin::sim::fail_event_creation(false);
    pin::sim::clear_journal();
    platform::sim::reset_displays();
    EnvTest::TearDown();
  }

  // A message at point (px, py) of display 0, at `at` after the start.
  void send(const wire::Msg& m, clock::duration at = {}) { inject(state_, m, 0, t0_ + at); }
  // b is the wire button: 0 posts left-button events and 1 right-button events, as
  // UpWithoutAnyPressIsASingleClick shows.
  static wire::Msg down(double px, double py, int b = 0) {
    return wire::msg::Down{std::uint8_t(b), px / 1024, py / 1024};
  }
  static wire::Msg up(double px, double py, int b = 0) { return wire::msg::Up{std::uint8_t(b), px / 1024, py / 1024}; }
  static wire::Msg move(double px, double py) { return wire::msg::Move{px / 1024, py / 1024}; }

  // Collects the click_state of every journal event of the given type, in posting order.
  static std::vector<std::int64_t> clicks_of(EventType type) {
    std::vector<std::int64_t> out;
    for (const auto& e : pin::sim::journal())
      if (e.type == type) out.push_back(e.click_state);
    return out;
  }

  // The argument picks the display that fractions map onto; the task test's InputState(1) lands on
  // the second display.
  InputState state_{0};
  // A fixed base, so send() times are exact offsets and independent of how long the test runs.
  clock::time_point t0_ = clock::now();
};

TEST_F(Injection, ClicksCycleOneTwoThreeWithinTheLimits) {
  // Presses 300ms apart and 5 points apart stay within both limits, so the count climbs 1, 2, 3
  // and then the fourth starts over at 1 instead of reaching 4.
  for (int i = 0; i < 4; ++i) {
    send(down(100 + 5 * i, 200), 300ms * i);
    send(up(100 + 5 * i, 200), 300ms * i + 50ms);
  }
  EXPECT_EQ(clicks_of(EventType::left_mouse_down), (std::vector<std::int64_t>{1, 2, 3, 1}));
  // A release carries the count of its press, 1 for a single click.
  EXPECT_EQ(clicks_of(EventType::left_mouse_up), (std::vector<std::int64_t>{1, 2, 3, 1}));
}

TEST_F(Injection, SecondPressCountsOnlyBelowBothLimits) {
  struct Case {
    clock::duration gap;
    double dx, dy;
    bool right_second;
    std::int64_t expected;
  };
  // Time is strict: 449ms counts but 450ms does not. Distance is checked per axis and also
  // strictly: 11.9 counts and 12 does not. A move of -11.9 on both axes still counts, although its
  // straight-line length is about 16.8.
  const Case cases[] = {
      {449ms, 11.9, 0, false, 2}, {449ms, 0, 11.9, false, 2},    {450ms, 0, 0, false, 1}, {0ms, 12, 0, false, 1},
      {0ms, 0, 12, false, 1},     {0ms, -11.9, -11.9, false, 2}, {100ms, 0, 0, true, 1},  // the other button starts its
                                                                                          // own series
  };
  for (const auto& c : cases) {
    pin::sim::clear_journal();
    // Resets the click series, so each case's first press is a fresh single click.
    state_.clicks = {};
    send(down(500, 500));
    send(down(500 + c.dx, 500 + c.dy, c.right_second ? 2 : 0), c.gap);
    auto j = pin::sim::journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1].click_state, c.expected) << "gap " << c.gap.count() << " dx " << c.dx << " dy " << c.dy;
  }
}

TEST_F(Injection, AClockReadingEarlierThanTheLastPressCountsAsNoTimeAtAll) {
  // The second press is stamped 1s before the first, and the negative gap is treated as zero, well
  // under the limit.
  send(down(10, 10), 1s);
  send(down(10, 10), 0s);
  EXPECT_EQ(clicks_of(EventType::left_mouse_down), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(Injection, PressesTimedByTheDrivenClock) {
  // handle_input_message stamps presses with the simulator's clock: a 300ms advance keeps the
  // series going (2), while 10s starts it over (1).
  ASSERT_TRUE(handle_input_message(state_, R"({"t":"d","b":0,"x":0.5,"y":0.5})"));
  platform::sim::advance_clock(300ms);
  ASSERT_TRUE(handle_input_message(state_, R"({"t":"d","b":0,"x":0.5,"y":0.5})"));
  platform::sim::advance_clock(10s);
  ASSERT_TRUE(handle_input_message(state_, R"({"t":"d","b":0,"x":0.5,"y":0.5})"));
  EXPECT_EQ(clicks_of(EventType::left_mouse_down), (std::vector<std::int64_t>{1, 2, 1}));
}

TEST_F(Injection, UpWithoutAnyPressIsASingleClick) {
  // b=1 with no earlier press posts a right-button release whose count defaults to 1.
  send(up(1, 2, 1));
  auto j = pin::sim::journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].type, EventType::right_mouse_up);
  EXPECT_EQ(j[0].button, pin::MouseButton::right);
  EXPECT_EQ(j[0].click_state, 1);
}

TEST_F(Injection, MovesDragTheHeldButton) {
  // Moves carry click_state 0. With nothing held they post mouse_moved tagged as left; with both
  // buttons held the left drag is posted. The pointer ends at the last move's point.
  send(move(1, 1));
  send(down(2, 2, 1));
  send(move(3, 3));  // only the right held
  send(down(4, 4));
  send(move(5, 5));  // left wins
  send(up(6, 6));
  send(move(7, 7));  // right still held
  send(up(8, 8, 1));
  send(move(9, 9));
  std::vector<std::pair<EventType, pin::MouseButton>> moves;
  for (const auto& e : pin::sim::journal())
    if (e.type == EventType::mouse_moved || e.type == EventType::left_mouse_dragged ||
        e.type == EventType::right_mouse_dragged) {
      moves.emplace_back(e.type, e.button);
      EXPECT_EQ(e.click_state, 0);
    }
  using B = pin::MouseButton;
  EXPECT_EQ(moves, (std::vector<std::pair<EventType, B>>{{EventType::mouse_moved, B::left},
                                                         {EventType::right_mouse_dragged, B::right},
                                                         {EventType::left_mouse_dragged, B::left},
                                                         {EventType::right_mouse_dragged, B::right},
                                                         {EventType::mouse_moved, B::left}}));
  EXPECT_EQ(pin::sim::pointer(), (pin::Point{9, 9}));
}

TEST_F(Injection, WheelDeltasAreClampedAndTruncated) {
  struct Case {
    double dx, dy;
    std::int32_t wheel1, wheel2;
  };
  // Deltas are clamped to ±2000 and then truncated toward zero: 5000 becomes 2000, -3000.9 becomes
  // -2000, 7.9 becomes 7, -0.7 becomes 0, and 1999.99 becomes 1999. Wheel 1 comes from dy and
  // wheel 2 from dx.
  for (auto c : {Case{-0.7, 5000, 2000, 0}, Case{-3000.9, 7.9, 7, -2000}, Case{1999.99, -1999.99, -1999, 1999}}) {
    pin::sim::clear_journal();
    // The move comes first, so the scroll is the journal's second event.
    send(move(40, 50));
    send(wire::msg::Wheel{c.dx, c.dy});
    auto j = pin::sim::journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1].type, EventType::scroll_wheel);
    EXPECT_EQ(j[1].scroll_unit, pin::ScrollUnit::pixel);
    EXPECT_EQ(j[1].wheel_count, 2u);
    EXPECT_EQ(j[1].wheels, (std::array<std::int32_t, 3>{c.wheel1, c.wheel2, 0}));
  }
  // Scrolling records no press time, so it never affects click counting.
  EXPECT_FALSE(state_.clicks.last_down_at);
}

// The fields of a journal event that the key tests compare; operator<< prints only the text's
// length, for failure messages.
struct Key {
  EventType type;
  std::uint16_t code;
  std::uint64_t flags;
  std::u16string text;
  bool operator==(const Key&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Key& k) {
  return os << (k.type == EventType::key_down ? "down " : "up ") << k.code << " flags " << std::hex << k.flags
            << std::dec << " units " << k.text.size();
}

std::vector<Key> keys() {
  std::vector<Key> out;
  for (const auto& e : pin::sim::journal()) out.push_back({e.type, e.key_code, e.flags, e.unicode});
  return out;
}

constexpr auto D = EventType::key_down;
constexpr auto U = EventType::key_up;

TEST_F(Injection, KeyMessagesPostTheirPresses) {
  struct Case {
    const char* json;
    std::vector<Key> expected;
  };
  // Modifiers go down in the order given, with duplicates such as meta and cmd dropped and the
  // flags accumulating. Each modifier's release drops its own bit, so the last one carries 0. Keys
  // the tables do not know, like F13 or ё, are typed as text with no modifiers, and "Shift" is not
  // a modifier name. Tab posts code 48, and \r and \n each post an Enter press (code 36).
  const Case cases[] = {
      {R"({"t":"key","k":"A"})", {{D, 0, 0, u""}, {U, 0, 0, u""}}},
      {R"({"t":"key","k":"c","mods":["meta","cmd","ctrl"]})",
       {{D, 55, 0x100000, u""},
        {D, 59, 0x140000, u""},
        {D, 8, 0x140000, u""},
        {U, 8, 0x140000, u""},
        {U, 59, 0x100000, u""},
        {U, 55, 0, u""}}},
      {R"({"t":"key","k":"a","mods":["shift"]})",
       {{D, 56, 0x20000, u""}, {D, 0, 0x20000, u""}, {U, 0, 0x20000, u""}, {U, 56, 0, u""}}},
      {R"({"t":"key","k":"F13","mods":["cmd"]})",
       {{D, 0, 0, u"F"}, {U, 0, 0, u"F"}, {D, 0, 0, u"1"}, {U, 0, 0, u"1"}, {D, 0, 0, u"3"}, {U, 0, 0, u"3"}}},
      {R"({"t":"key","k":"ё","mods":["ctrl"]})", {{D, 0, 0, u"ё"}, {U, 0, 0, u"ё"}}},
      {R"({"t":"key","k":" ","mods":["Shift"]})", {{D, 49, 0, u""}, {U, 49, 0, u""}}},
      {R"({"t":"key","k":""})", {}},
      {R"({"t":"txt","s":"😀"})", {{D, 0, 0, u"\xD83D\xDE00"}, {U, 0, 0, u"\xD83D\xDE00"}}},
      {R"({"t":"txt","s":"a\tb\r\n"})",
       {{D, 0, 0, u"a"},
        {U, 0, 0, u"a"},
        {D, 48, 0, u""},
        {U, 48, 0, u""},
        {D, 0, 0, u"b"},
        {U, 0, 0, u"b"},
        {D, 36, 0, u""},
        {U, 36, 0, u""},
        {D, 36, 0, u""},
        {U, 36, 0, u""}}},
  };
  for (const auto& c : cases) {
    pin::sim::clear_journal();
    ASSERT_TRUE(handle_input_message(state_, c.json)) << c.json;
    EXPECT_EQ(keys(), c.expected) << c.json;
  }
}

TEST_F(Injection, TypeUnicodeCharSendsASurrogatePair) {
  // U+1F600 lies above the BMP, so both the down and the up events carry the two surrogate units
  // rather than a key code.
  type_unicode_char(U'\U0001F600');
  auto j = pin::sim::journal();
  ASSERT_EQ(j.size(), 2u);
  for (const auto& e : j) {
    ASSERT_EQ(e.unicode.size(), 2u);
    EXPECT_EQ(e.unicode[0], 0xD83D);
    EXPECT_EQ(e.unicode[1], 0xDE00);
    EXPECT_EQ(e.key_code, 0);
    EXPECT_EQ(e.flags, 0u);
  }
}

TEST_F(Injection, LongTextIsCutAtTwoThousandCharactersWhicheverMessageCarriesIt) {
  // A text message and a key name the table does not know are both typed
  // character by character; neither types more than the cap.
  std::string text;
  // The first 2000 characters are ж, two UTF-8 bytes each, and the rest are x; every typed event
  // being ж shows typing stops within them.
  for (int i = 0; i < 100000; ++i) text += i < 2000 ? "ж" : "x";
  // The key message's name is unknown to the tables, so it is typed as text and its cmd modifier
  // never appears.
  for (const wire::Msg& m : {wire::Msg{wire::msg::Text{text}}, wire::Msg{wire::msg::Key{text, {"cmd"}}}}) {
    pin::sim::clear_journal();
    send(m);
    auto j = pin::sim::journal();
    ASSERT_EQ(j.size(), 2 * kMaxTypedScalars) << m.index();
    for (const auto& e : j) EXPECT_EQ(e.unicode, u"ж");
  }
}

TEST_F(Injection, UnreadableMessagesAreDropped) {
  // Rejected here: a second object after the first, an unknown type, a button of 256 (outside the
  // byte range), input that is not JSON, and an invalid UTF-8 byte. Trailing whitespace alone is
  // accepted, and the single journal entry shows that none of the rejected inputs posted anything.
  for (const char* bad : {R"({"t":"m","x":0.5,"y":0.5}{"t":"m","x":0,"y":0})", R"({"t":"zoom"})", "not json",
                          R"({"t":"d","b":256,"x":0,"y":0})", "\xff"})
    EXPECT_FALSE(handle_input_message(state_, bad)) << bad;
  EXPECT_TRUE(handle_input_message(state_, "{\"t\":\"m\",\"x\":0.5,\"y\":0.5} \t\r\n"));
  EXPECT_EQ(pin::sim::journal_size(), 1u);
}

TEST_F(Injection, FailedEventCreationStillChangesTheState) {
  // The press posts nothing, yet left_held is set and the pointer moves, so the later release
  // posts a left up at (10, 20).
  pin::sim::fail_event_creation(true);
  send(down(10, 20));
  EXPECT_EQ(pin::sim::journal_size(), 0u);
  EXPECT_TRUE(state_.clicks.left_held);
  pin::sim::fail_event_creation(false);
  release_mouse_buttons(state_);
  auto j = pin::sim::journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].type, EventType::left_mouse_up);
  EXPECT_EQ(j[0].location, (pin::Point{10, 20}));
}

TEST_F(Injection, ReleaseLetsGoOfEveryHeldButtonOnce) {
  // Left and right are both held, then the pointer moves to (30, 40).
  send(down(1, 1));
  send(down(2, 3, 1));
  send(move(30, 40));
  pin::sim::clear_journal();
  release_mouse_buttons(state_);
  // The second call posts nothing because the first cleared both held flags; releases go left
  // first and then right, at the pointer, with a count of 1.
  release_mouse_buttons(state_);
  auto j = pin::sim::journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].type, EventType::left_mouse_up);
  EXPECT_EQ(j[1].type, EventType::right_mouse_up);
  for (const auto& e : j) {
    EXPECT_EQ(e.location, (pin::Point{30, 40}));
    EXPECT_EQ(e.click_state, 1);
  }
}

TEST_F(Injection, TextIsTypedWholeWhileMovesWait) {
  // 2000 characters make 4000 key events, a down and an up each, and the 200 concurrent moves
  // bring the journal to 4200.
  std::string text(2000, 'q');
  std::thread typist([&] { inject(state_, wire::msg::Text{text}, 0); });
  for (int i = 0; i < 200; ++i) inject(state_, wire::msg::Move{0.5, 0.5}, 0);
  typist.join();
  // The 4000 key events form one unbroken run.
  auto j = pin::sim::journal();
  ASSERT_EQ(j.size(), 4200u);
  std::size_t first = 0;
  while (j[first].type == EventType::mouse_moved) ++first;
  for (std::size_t i = first; i < first + 4000; ++i) ASSERT_NE(j[i].type, EventType::mouse_moved) << i;
}

TEST(DisplayPoint, MapsFractionsOntoTheChosenDisplay) {
  // Display 0 is 1512x982 at the origin, and display 1 is 1920x1080 placed at x 1512.
  platform::sim::set_displays("1512x982,1920x1080@1512,0");
  // The far edge is the size minus one: display 1 at x=1 is 1512+1919=3431, and display 0's centre
  // is 1511*0.5=755.5 by 981*0.5=490.5. Fractions clamp to 0..1, so -3 gives 0 and 7 gives 981.
  // Index 5 does not exist and falls back to display 0.
  struct Case {
    std::size_t index;
    double x, y;
    Point expected;
  };
  for (auto c : {Case{1, 1, 0, {3431, 0}}, Case{1, 0, 1, {1512, 1079}}, Case{0, 0.5, 0.5, {755.5, 490.5}},
                 Case{0, -3, 7, {0, 981}}, Case{5, 1, 1, {1511, 981}}})
    EXPECT_EQ(display_point(c.index, c.x, c.y), c.expected) << c.index << " " << c.x << " " << c.y;
  // When the display query fails, the point is mapped on the main display, whatever index was
  // asked for.
  platform::sim::set_display_query_error(1001);
  EXPECT_EQ(display_point(1, 1, 1), (Point{1511, 981}));  // the main display
  platform::sim::set_display_query_error(std::nullopt);
  platform::sim::reset_displays();
}

TEST(ListScreens, SizesInWholePointsAndTheMainDisplay) {
  // A fractional width of 1920.7 is reported as 1920, the list keeps the given order, and the
  // second entry carries the main flag.
  platform::sim::set_displays("1920.7x1080@-1920.7,0,1512x982@0,0");
  EXPECT_EQ(list_screens(), (std::vector<wire::ScreenInfo>{{1920, 1080, false}, {1512, 982, true}}));
  platform::sim::set_display_query_error(1001);
  // A failed display query yields an empty list rather than a partial one.
  EXPECT_TRUE(list_screens().empty());
  platform::sim::set_display_query_error(std::nullopt);
  platform::sim::reset_displays();
}

}  // namespace
}  // namespace velorin::input
