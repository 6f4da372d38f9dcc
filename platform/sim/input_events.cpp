// The simulated Mac's event tap: posted events go to a journal, move the
// simulated pointer and type into the simulated keyboard's text line.
#include "platform/input_events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "base/utf8.hpp"
#include "platform/input_sim.hpp"
#include "platform/media_time.hpp"
#include "platform/permissions.hpp"
#include "platform/sim.hpp"

namespace platform::input {
namespace {

// The journal keeps only the newest this many events; post drops the oldest once this is exceeded.
constexpr std::size_t kJournalLimit = 100000;
// The typed line keeps only its last 64 characters.
constexpr std::size_t kTypedLimit = 64;

// The mutex guards every field. posted is signalled after each post so that wait_for_events
// rechecks. fd is the journal file, and file_path is the path that fd was opened for.
struct State {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<sim::PostedEvent> journal;
  std::uint64_t sequence = 0;
  Point pointer;
  std::u32string typed;
  std::string file_path;
  int fd = -1;
};

State& state() {
  static State s;
  return s;
}

// Set through fail_event_creation. While it is true, every create_* function returns nullopt.
std::atomic<bool> g_fail_creation{false};

// The US keyboard layout of the simulated Mac, for keys posted without text.
char32_t layout_char(std::uint16_t code, bool shift) {
  static constexpr struct {
    std::uint16_t code;
    char plain, shifted;
  } kKeys[] = {
      {0, 'a', 'A'},  {1, 's', 'S'},    {2, 'd', 'D'},  {3, 'f', 'F'},  {4, 'h', 'H'},   {5, 'g', 'G'},
      {6, 'z', 'Z'},  {7, 'x', 'X'},    {8, 'c', 'C'},  {9, 'v', 'V'},  {11, 'b', 'B'},  {12, 'q', 'Q'},
      {13, 'w', 'W'}, {14, 'e', 'E'},   {15, 'r', 'R'}, {16, 'y', 'Y'}, {17, 't', 'T'},  {18, '1', '!'},
      {19, '2', '@'}, {20, '3', '#'},   {21, '4', '$'}, {22, '6', '^'}, {23, '5', '%'},  {24, '=', '+'},
      {25, '9', '('}, {26, '7', '&'},   {27, '-', '_'}, {28, '8', '*'}, {29, '0', ')'},  {30, ']', '}'},
      {31, 'o', 'O'}, {32, 'u', 'U'},   {33, '[', '{'}, {34, 'i', 'I'}, {35, 'p', 'P'},  {37, 'l', 'L'},
      {38, 'j', 'J'}, {39, '\'', '"'},  {40, 'k', 'K'}, {41, ';', ':'}, {42, '\\', '|'}, {43, ',', '<'},
      {44, '/', '?'}, {45, 'n', 'N'},   {46, 'm', 'M'}, {47, '.', '>'}, {50, '`', '~'},  {49, ' ', ' '},
      {48, ' ', ' '}, {36, '\n', '\n'},
  };
  // A linear search of the table. A code not listed gives 0, which type_into treats as nothing to
  // type.
  for (const auto& k : kKeys)
    if (k.code == code) return static_cast<unsigned char>(shift ? k.shifted : k.plain);
  return 0;
}

// What a key-down does to the text line of the simulated keyboard.
void type_into(std::u32string& typed, const sim::PostedEvent& e) {
  // Command and Control chords never type, even when they carry text.
  if (e.flags & (flags::command | flags::control)) return;
  // Text attached to the event wins over the layout. Key 51 with no text deletes one character,
  // and does nothing on an empty line.
  if (!e.unicode.empty()) {
    typed += base::decode_utf16(e.unicode);
  } else if (e.key_code == 51) {
    if (!typed.empty()) typed.pop_back();
  } else if (char32_t c = layout_char(e.key_code, e.flags & flags::shift)) {
    typed += c;
  }
  // Trims from the front, so 70 characters lose their first 6.
  if (typed.size() > kTypedLimit) typed.erase(0, typed.size() - kTypedLimit);
}

// Counts only event types whose raw values are 1 to 7 as mouse events.
bool is_mouse(EventType t) { return static_cast<std::uint32_t>(t) >= 1 && static_cast<std::uint32_t>(t) <= 7; }

// Appends the event as one JSON line to input.jsonl in the state directory. The file is reopened
// when that path changes or the last open failed. Without a state directory, or on a failed open
// or write, nothing reaches the file, but the in-memory journal still gets the event.
void write_line(State& st, const sim::PostedEvent& e) {
  auto dir = platform::sim::state_dir();
  if (!dir) return;
  std::string path = (*dir / "input.jsonl").string();
  if (path != st.file_path || st.fd < 0) {
    if (st.fd >= 0) ::close(st.fd);
    st.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    st.file_path = path;
    if (st.fd < 0) return;
  }
  std::string line = sim::to_json(e) + "\n";
  (void)!::write(st.fd, line.data(), line.size());
}

}  // namespace

// Text longer than kMaxUnicodeUnits is cut to that many units.
void Event::set_unicode_string(std::span<const char16_t> units) {
  unit_count_ = std::min(units.size(), kMaxUnicodeUnits);
  std::copy_n(units.begin(), unit_count_, units_.begin());
}

std::optional<Event> create_mouse_event(EventType type, Point location, MouseButton button) {
  // Also refuses any type that is not a mouse type.
  if (g_fail_creation.load(std::memory_order_relaxed) || !is_mouse(type)) return std::nullopt;
  Event e;
  e.type_ = type;
  e.location_ = location;
  e.button_ = button;
  return e;
}

std::optional<Event> create_keyboard_event(std::uint16_t virtual_key, bool key_down) {
  if (g_fail_creation.load(std::memory_order_relaxed)) return std::nullopt;
  Event e;
  e.type_ = key_down ? EventType::key_down : EventType::key_up;
  e.key_code_ = virtual_key;
  return e;
}

std::optional<Event> create_scroll_wheel_event(ScrollUnit unit, std::uint32_t wheel_count, std::int32_t wheel1,
                                               std::int32_t wheel2, std::int32_t wheel3) {
  // wheel_count must be 1 to 3, and wheels past the count are zeroed: a count of 2 stores {wheel1,
  // wheel2, 0}.
  if (g_fail_creation.load(std::memory_order_relaxed) || wheel_count < 1 || wheel_count > 3) return std::nullopt;
  Event e;
  e.type_ = EventType::scroll_wheel;
  e.scroll_unit_ = unit;
  e.wheel_count_ = wheel_count;
  e.wheels_ = {wheel1, wheel_count >= 2 ? wheel2 : 0, wheel_count >= 3 ? wheel3 : 0};
  return e;
}

// Snapshots the event. When accessibility_trusted is false the event is still journalled, but as
// undelivered, so it neither moves the pointer nor types.
void post(EventTap, const Event& event) {
  sim::PostedEvent e;
  e.timestamp_ns = host_time_now().value;
  e.type = event.type();
  e.button = event.button();
  e.click_state = event.click_state();
  e.flags = event.flags();
  e.key_code = event.key_code();
  auto units = event.unicode_string();
  e.unicode.assign(units.begin(), units.end());
  e.scroll_unit = event.scroll_unit();
  e.wheel_count = event.wheel_count();
  e.wheels = event.wheels();
  e.delivered = accessibility_trusted();

  auto& st = state();
  {
    std::lock_guard lock(st.mutex);
    // Numbering starts at 1; clear_journal does not reset it.
    e.sequence = ++st.sequence;
    // Keyboard and scroll events are stamped with the current simulated pointer.
    e.location = is_mouse(e.type) ? event.location() : st.pointer;
    if (e.delivered) {
      if (is_mouse(e.type)) st.pointer = e.location;
      if (e.type == EventType::key_down) type_into(st.typed, e);
    }
    // Writing under the lock keeps the file's lines in sequence order.
    write_line(st, e);
    st.journal.push_back(std::move(e));
    if (st.journal.size() > kJournalLimit) st.journal.pop_front();
  }
  // Notifies after unlocking, so woken waiters can take the mutex at once.
  st.posted.notify_all();
}

namespace sim {

std::vector<PostedEvent> journal() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return {st.journal.begin(), st.journal.end()};
}

std::size_t journal_size() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return st.journal.size();
}

// Resets the pointer and the typed line too, but not the sequence counter or the file.
void clear_journal() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  st.journal.clear();
  st.pointer = {};
  st.typed.clear();
}

bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) {
  auto& st = state();
  std::unique_lock lock(st.mutex);
  // Returns false on timeout. The count is compared with the journal's size, which clear_journal
  // resets and kJournalLimit caps.
  return st.posted.wait_for(lock, timeout, [&] { return st.journal.size() >= count; });
}

Point pointer() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return st.pointer;
}

std::u32string typed_text() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return st.typed;
}

void fail_event_creation(bool on) { g_fail_creation.store(on); }

}  // namespace sim
}  // namespace platform::input
