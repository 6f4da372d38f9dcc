#pragma once
// Inspection hooks of the simulated Mac's input: every posted event is kept in
// a journal (in memory, the newest 100000, and as JSON lines appended to
// $VELORIN_SIM_DIR/input.jsonl when that directory is set). The simulated
// pointer follows posted mouse events and the simulated keyboard keeps the
// text typed lately; the screen picture shows both. Any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/input_events.hpp"

namespace platform::input::sim {

struct PostedEvent {
  std::uint64_t sequence = 0;     // 1, 2, ... in posting order
  std::int64_t timestamp_ns = 0;  // host clock when posted
  EventType type = EventType::mouse_moved;
  MouseButton button = MouseButton::left;
  Point location;  // mouse events: where; others: the pointer at that moment
  std::int64_t click_state = 0;
  std::uint64_t flags = 0;
  std::uint16_t key_code = 0;
  std::u16string unicode;
  ScrollUnit scroll_unit = ScrollUnit::pixel;
  std::uint32_t wheel_count = 0;
  std::array<std::int32_t, 3> wheels{};
  // false when the accessibility permission was missing: the system dropped it.
  bool delivered = true;
};

std::vector<PostedEvent> journal();
std::size_t journal_size();
// Forgets the journal, the pointer (back to 0,0) and the typed text.
void clear_journal();
// Waits until the journal holds at least `count` events; false on timeout.
bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout);
// The journal line of one event, as written to input.jsonl.
std::string to_json(const PostedEvent& event);

// Where the simulated pointer is, in global points.
Point pointer();
// The text typed lately (newest last, at most 64 characters), UTF-32.
std::u32string typed_text();

// While on, every create_* call answers "no event".
void fail_event_creation(bool on);

}  // namespace platform::input::sim
