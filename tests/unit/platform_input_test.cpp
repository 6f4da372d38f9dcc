/*
 * Unit tests for the simulated input layer. Events are built with the create_* factories, given
 * fields with setters and sent with post. They are then read back through the in-memory journal,
 * the JSON line file, the pointer position and the typed-text line that the sim namespace keeps.
 * The journal is shared by all tests, so the fixture empties it before and after each test. It
 * also turns off the forced creation failure that one test switches on.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "env_fixture.hpp"
#include "platform/input_events.hpp"
#include "platform/input_sim.hpp"
#include "platform/sim.hpp"

namespace platform::input {
namespace {

class Input : public velorin::test::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    sim::clear_journal();
  }
  void TearDown() override {
    sim::fail_event_creation(false);
    sim::clear_journal();
    EnvTest::TearDown();
  }
  // Posts a key-down and then a key-up that carry the same flags and text, so each call adds two
  // journal entries. ASSERT_TRUE here ends only this helper, not the calling test.
  static void key(std::uint16_t code, std::uint64_t f = 0, std::u16string units = {}) {
    for (bool down : {true, false}) {
      auto e = create_keyboard_event(code, down);
      ASSERT_TRUE(e);
      e->set_flags(f);
      if (!units.empty()) e->set_unicode_string(units);
      post(EventTap::hid, *e);
    }
  }
};

TEST_F(Input, MouseEventsReachTheJournalWithTheirFields) {
  const std::tuple<EventType, MouseButton, Point, std::int64_t> cases[] = {
      {EventType::left_mouse_down, MouseButton::left, {10.5, 20.25}, 1},
      {EventType::left_mouse_up, MouseButton::left, {10.5, 20.25}, 2},
      {EventType::right_mouse_down, MouseButton::right, {3431, 0}, 1},
      {EventType::right_mouse_up, MouseButton::right, {3431, 0}, 3},
      {EventType::mouse_moved, MouseButton::left, {-5, 7}, 0},
      {EventType::left_mouse_dragged, MouseButton::left, {100, 200}, 0},
      {EventType::right_mouse_dragged, MouseButton::right, {101, 201}, 0},
  };
  // A zero click count skips set_click_state, so the check below also proves that the journal
  // reports 0 when the count was never set.
  for (auto [type, button, at, clicks] : cases) {
    auto e = create_mouse_event(type, at, button);
    ASSERT_TRUE(e);
    if (clicks) e->set_click_state(clicks);
    post(EventTap::hid, *e);
  }
  auto j = sim::journal();
  ASSERT_EQ(j.size(), std::size(cases));
  for (std::size_t i = 0; i < j.size(); ++i) {
    auto [type, button, at, clicks] = cases[i];
    EXPECT_EQ(j[i].type, type);
    EXPECT_EQ(j[i].button, button);
    EXPECT_EQ(j[i].location, at);
    EXPECT_EQ(j[i].click_state, clicks);
    EXPECT_TRUE(j[i].delivered);
    if (i > 0) {
      // Each post takes the next sequence number. Timestamps may tie but never go back.
      EXPECT_EQ(j[i].sequence, j[i - 1].sequence + 1);
      EXPECT_GE(j[i].timestamp_ns, j[i - 1].timestamp_ns);
    }
  }
  // The pointer ends at the last case, a right drag, so drags move it as well.
  EXPECT_EQ(sim::pointer(), (Point{101, 201}));
  // The mouse factory refuses a keyboard event type.
  EXPECT_FALSE(create_mouse_event(EventType::key_down, {}, MouseButton::left));
}

TEST_F(Input, KeyboardAndScrollEvents) {
  key(8, flags::command | flags::control);
  key(0, 0, u"\U0001F600");
  auto wheel = create_scroll_wheel_event(ScrollUnit::pixel, 2, 2000, -3, 9);
  ASSERT_TRUE(wheel);
  post(EventTap::hid, *wheel);
  auto j = sim::journal();
  // The two key calls post four events and the wheel posts a fifth, so index 4 is the scroll
  // event.
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[0].type, EventType::key_down);
  EXPECT_EQ(j[0].key_code, 8);
  EXPECT_EQ(j[0].flags, 0x140000u);
  EXPECT_EQ(j[1].type, EventType::key_up);
  EXPECT_EQ(j[2].unicode, u"\U0001F600");
  // One emoji is two UTF-16 code units, and both are kept as given.
  EXPECT_EQ(j[2].unicode.size(), 2u);
  EXPECT_EQ(j[4].type, EventType::scroll_wheel);
  EXPECT_EQ(j[4].wheel_count, 2u);
  EXPECT_EQ(j[4].wheels, (std::array<std::int32_t, 3>{2000, -3, 0}));  // two wheels: the third is not set

  std::u16string long_text(30, u'x');
  auto e = create_keyboard_event(0, true);
  e->set_unicode_string(long_text);
  // The setter cuts the 30 units down to kMaxUnicodeUnits, so this check needs that limit to stay
  // below 30.
  EXPECT_EQ(e->unicode_string().size(), kMaxUnicodeUnits);
}

TEST_F(Input, SimulatedKeyboardTypesIntoTheTextLine) {
  key(4, flags::shift);      // H
  key(14);                   // e
  key(0, 0, u"llo, мир");    // text carried by the event
  key(0, 0, u"\U0001F600");  // a surrogate pair is one character
  key(51);                   // backspace removes it
  key(8, flags::command);    // a shortcut types nothing
  key(36);                   // return
  // The comparison is in UTF-32 code points: "H", "e", the event's text, the emoji that backspace
  // then erases, and the newline from return.
  EXPECT_EQ(sim::typed_text(), U"Hello, мир\n");
}

TEST_F(Input, NoEventMeansNothingPosted) {
  sim::fail_event_creation(true);
  EXPECT_FALSE(create_mouse_event(EventType::mouse_moved, {1, 1}, MouseButton::left));
  EXPECT_FALSE(create_keyboard_event(0, true));
  EXPECT_FALSE(create_scroll_wheel_event(ScrollUnit::pixel, 2, 1, 1, 0));
  // No event was made, so nothing reached the journal.
  EXPECT_EQ(sim::journal_size(), 0u);
}

TEST_F(Input, WithoutAccessibilityEventsAreDropped) {
  ::setenv("VELORIN_SIM_DIR", home_.c_str(), 1);
  // With this permission setting, events are still journalled: one move plus a key down and up
  // give three entries. The first is marked undelivered, the pointer stays at the origin and
  // nothing is typed.
  platform::sim::set_permissions(true, false);
  post(EventTap::hid, *create_mouse_event(EventType::mouse_moved, {50, 60}, MouseButton::left));
  key(0);
  auto j = sim::journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_FALSE(j[0].delivered);
  EXPECT_EQ(sim::pointer(), (Point{0, 0}));
  EXPECT_TRUE(sim::typed_text().empty());
}

// The journal writes typed text as a JSON string: escapes for quotes,
// backslashes and control characters, and U+FFFD for half a surrogate pair.
TEST_F(Input, JournalTextIsAJsonString) {
  struct Case {
    std::u16string units;
    std::string text;
  };
  for (const auto& c : {Case{u"\"é\\", R"("\"é\\")"}, Case{u"\n\t\x01", R"("\n\t\u0001")"},
                        Case{u"\xD83D\xDE00", "\"\U0001F600\""}, Case{u"a\xD83D", "\"a\uFFFD\""},
                        Case{u"\xDE00" u"b", "\"\uFFFDb\""}}) {
    // Both halves of the keypress carry the units, so the last entry, the key-up, holds them too.
    key(0, 0, c.units);
    const std::string line = sim::to_json(sim::journal().back());
    // The text field must be the last field of the object, hence the closing brace in the pattern.
    EXPECT_NE(line.find(",\"text\":" + c.text + "}"), std::string::npos) << line;
  }
}

TEST_F(Input, JournalFileHasOneJsonLinePerEvent) {
  ::setenv("VELORIN_SIM_DIR", home_.c_str(), 1);
  auto down = create_mouse_event(EventType::right_mouse_down, {3431, 12.5}, MouseButton::right);
  down->set_click_state(2);
  post(EventTap::hid, *down);
  key(0, flags::shift, u"\"é\\");
  post(EventTap::hid, *create_scroll_wheel_event(ScrollUnit::pixel, 2, -7, 3, 0));
  // The file exists only because VELORIN_SIM_DIR points at the test's home directory.
  std::string text = velorin::test::read_all(home_ / "input.jsonl");
  std::vector<std::string> lines;
  // Splits on newlines, so a final line without one is not counted.
  for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(text.substr(pos, nl - pos));
  // Mouse down, key down, key up and the scroll are four events, giving four lines.
  ASSERT_EQ(lines.size(), 4u) << text;
  auto j = sim::journal();
  // Each file line equals to_json of the matching journal entry, in posting order.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], sim::to_json(j[i]));
  EXPECT_NE(lines[0].find(R"("type":"right_mouse_down","code":3,"delivered":true,"x":3431,"y":12.5)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("button":1,"clicks":2)"), std::string::npos) << lines[0];
  // units lists the raw UTF-16 units of the key text, while text holds its JSON-escaped form.
  EXPECT_NE(lines[1].find(R"("flags":131072,"key":0,"units":[34,233,92],"text":"\"é\\")"), std::string::npos)
      << lines[1];
  // Only two wheels were asked for, so the third delta stays 0.
  EXPECT_NE(lines[3].find(R"("unit":0,"wheels":2,"deltas":[-7,3,0])"), std::string::npos) << lines[3];
}

TEST_F(Input, WaitForEventsPostedElsewhere) {
  std::thread poster([] {
    for (int i = 0; i < 50; ++i)
      post(EventTap::hid, *create_mouse_event(EventType::mouse_moved, {1.0 * i, 0}, MouseButton::left));
  });
  // Returns true once the journal holds 50 events, which here are posted from another thread.
  EXPECT_TRUE(sim::wait_for_events(50, std::chrono::seconds(5)));
  poster.join();
  // No 51st event comes, so the short wait times out and returns false.
  EXPECT_FALSE(sim::wait_for_events(51, std::chrono::milliseconds(20)));
  // The last of the 50 moves went to x 49.
  EXPECT_EQ(sim::pointer(), (Point{49, 0}));
}

}  // namespace
}  // namespace platform::input
