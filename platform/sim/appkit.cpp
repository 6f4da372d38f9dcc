// Headless AppKit for the simulated Mac: an event loop on the main thread, the
// menu, alerts and windows (shown through the terminal front, terminal.cpp),
// and the hooks tests drive it with.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>

#include "platform/appkit.hpp"
#include "platform/appkit_sim.hpp"
#include "platform/sim.hpp"
#include "terminal.hpp"

namespace platform::appkit {
namespace {

using Clock = std::chrono::steady_clock;

// The concrete timer behind `Timer`, which `Timer::invalidate` reaches by a cast, so every `Timer`
// must come from `schedule_repeating`. The interval is converted from seconds to steady-clock
// ticks, and the first firing is one interval after creation: a 0.5 s timer made at time t is
// first due at t + 0.5 s.
class TimerImpl final : public Timer {
 public:
  TimerImpl(double seconds, std::function<void()> fn)
      : interval(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))),
        next(Clock::now() + interval),
        fn(std::move(fn)) {}
  Clock::duration interval;
  // Moved to "now + interval" each time the timer fires, so a late firing does not catch up on
  // missed ticks.
  Clock::time_point next;
  std::function<void()> fn;
  // Cleared by `invalidate`; `run_once` then skips the timer and drops it from the list.
  bool valid = true;
};

// `button` counts from the first button (0 is the first); `text` is what the secure field would
// hold.
struct PendingAnswer {
  int button;
  std::string text;
};

// The one event-loop state. Only `tasks` and `stopped` are locked; every other field is read and
// written without the mutex, so they belong to the main thread.
struct State {
  std::mutex mutex;  // guards `tasks` and `stopped`, which other threads touch
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stopped = false;

  // Main thread only from here on.
  std::vector<std::shared_ptr<TimerImpl>> timers;
  // Weak, so this list never keeps a status item alive; `sim::status_items` reports only those
  // still held elsewhere.
  std::vector<std::weak_ptr<StatusItem>> status_items;
  std::vector<std::shared_ptr<Window>> windows;
  std::deque<PendingAnswer> queued_answers;
  std::vector<sim::AlertRecord> alerts;
  std::optional<std::string> pasteboard;
  int activations = 0;
  int modal_depth = 0;
};

State& state() {
  // Allocated on first use and never destroyed, so no destructor runs on it at exit.
  static auto* s = new State();
  return *s;
}

// Runs the tasks posted so far; fires due timers unless a modal alert runs.
void run_once(bool fire_all) {
  auto& s = state();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(s.mutex);
    // The whole queue is taken under the lock and run outside it, so a task may post more tasks
    // without deadlocking; those run on the next pass.
    batch.swap(s.tasks);
  }
  for (auto& fn : batch) fn();
  // While a modal alert waits, `modal_depth` is above 0 and no timer fires; posted tasks still
  // run.
  if (s.modal_depth == 0) {
    auto now = Clock::now();
    // A copy, so a callback that schedules a timer cannot invalidate this loop's iterators; new
    // timers first fire on a later pass.
    auto timers = s.timers;  // a timer may add or invalidate timers
    for (auto& t : timers) {
      if (!t->valid || (!fire_all && t->next > now)) continue;
      // Set before the callback runs. Example: 1 s interval, due at 10.0 s, reached at 10.3 s: it
      // fires and is next due at 11.3 s.
      t->next = now + t->interval;
      t->fn();
    }
    // Also drops timers that invalidated themselves inside their own callback.
    std::erase_if(s.timers, [](const auto& t) { return !t->valid; });
  }
  dialogs::idle();
  terminal::idle();
}

// Waits until something is posted or the next timer is due.
void wait_for_work() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.tasks.empty() || s.stopped) return;
  // The wait is capped by the terminal's and the dialogs' idle waits so their idle work keeps
  // running. Without a modal alert, it is shortened further to the earliest valid timer.
  Clock::time_point until = Clock::now() + std::min(terminal::idle_wait(), dialogs::idle_wait());
  if (s.modal_depth == 0)
    for (auto& t : s.timers)
      if (t->valid && t->next < until) until = t->next;
  // `post` and `stop_event_loop` wake it early; the predicate guards against spurious wake-ups.
  s.cv.wait_until(lock, until, [&] { return !s.tasks.empty() || s.stopped; });
}

}  // namespace

// The main thread is the process's first thread, whose kernel thread id equals the process id.
bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Callable from any thread; tasks run on the main thread in posting order at the next `run_once`.
void post(std::function<void()> fn) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.tasks.push_back(std::move(fn));
  }
  s.cv.notify_one();
}

void set_accessory_policy() {}

void activate_ignoring_other_apps() { ++state().activations; }

void run_event_loop() {
  auto& s = state();
  terminal::start_reader();
  dialogs::serve();
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      // The flag is cleared before returning, so the loop can be run again later. A stop requested
      // before the loop starts makes it return at once.
      if (s.stopped) {
        s.stopped = false;
        return;
      }
    }
    run_once(false);
    wait_for_work();
  }
}

void stop_event_loop() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.stopped = true;
  }
  s.cv.notify_one();
}

std::shared_ptr<Timer> Timer::schedule_repeating(double seconds, std::function<void()> fn) {
  auto t = std::make_shared<TimerImpl>(seconds, std::move(fn));
  // Unlocked, so this must be called on the main thread.
  state().timers.push_back(t);
  return t;
}

void Timer::invalidate() { static_cast<TimerImpl*>(this)->valid = false; }

std::shared_ptr<MenuItem> MenuItem::make(std::string title, std::function<void()> action) {
  auto item = std::make_shared<MenuItem>();
  item->title_ = std::move(title);
  item->action_ = std::move(action);
  return item;
}

std::shared_ptr<MenuItem> MenuItem::separator() {
  auto item = std::make_shared<MenuItem>();
  item->separator_ = true;
  item->enabled_ = false;
  return item;
}

void MenuItem::perform() const {
  if (enabled_ && !separator_ && action_) action_();
}

std::shared_ptr<Menu> Menu::make() { return std::make_shared<Menu>(); }

std::shared_ptr<StatusItem> StatusItem::create_variable_length() {
  auto item = std::make_shared<StatusItem>();
  state().status_items.push_back(item);
  return item;
}

void Alert::add_secure_text_field(double width, double height) {
  has_field_ = true;
  field_w_ = width;
  field_h_ = height;
}

// Shows no prompt when a test has already queued an answer. Otherwise it opens a terminal dialog
// (with "OK" if no button was added) and runs a nested loop until the terminal or a test answers.
int Alert::run_modal() {
  auto& s = state();
  sim::AlertRecord record{message_, informative_, buttons_, has_field_, 0, {}};
  std::optional<PendingAnswer> answer;
  if (s.queued_answers.empty()) {
    // Nested modal loop: posted work runs, timers wait, the terminal answers.
    terminal::start_reader();
    std::optional<terminal::Answer> typed;
    auto buttons = buttons_.empty() ? std::vector<std::string>{"OK"} : buttons_;
    int id = terminal::open({message_, informative_, buttons, 0, has_field_, std::nullopt,
                             [&typed](const terminal::Answer& a) { typed = a; }});
    ++s.modal_depth;
    while (!typed && s.queued_answers.empty()) {
      run_once(false);
      if (!typed) wait_for_work();
    }
    --s.modal_depth;
    if (typed) answer = PendingAnswer{typed->button, typed->text};
    else terminal::withdraw(id);  // a test answered instead
  }
  if (!answer) {
    answer = s.queued_answers.front();
    s.queued_answers.pop_front();
  }
  field_text_ = has_field_ ? answer->text : std::string();
  // For example, answer index 1 gives `kFirstButton + 1`, the second button's code.
  record.answer = kFirstButton + answer->button;
  record.field_text = field_text_;
  s.alerts.push_back(record);
  terminal::menu_again();
  return record.answer;
}

std::shared_ptr<Window> Window::make(double content_w, double content_h, std::string title) {
  auto w = std::make_shared<Window>();
  w->w_ = content_w;
  w->h_ = content_h;
  w->title_ = std::move(title);
  state().windows.push_back(w);
  return w;
}

void Window::center() { centred_ = true; }

void Window::make_key_and_order_front() {
  bool was_visible = visible_;
  visible_ = true;
  // Only a hidden-to-shown change prints a note. The PNG is named by the window's 1-based place in
  // the list (`window-1.png` for the first), and its path is added only when saving succeeds.
  if (was_visible) return;
  std::string note = "\n[окно] " + title_;
  if (auto dir = ::platform::sim::state_dir()) {
    auto& all = state().windows;
    std::size_t index = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].get() == this) index = i + 1;
    std::string path = (*dir / ("window-" + std::to_string(index) + ".png")).string();
    if (save_png(path, 2.0)) note += " → " + path;
  }
  for (const auto& l : labels_) note += "\n  " + l.text;
  terminal::print(note + "\n");
}

void Window::order_out() { visible_ = false; }

void Window::close() {
  visible_ = false;
  // Windows not released when closed stay in the list, hidden.
  if (released_when_closed_) std::erase_if(state().windows, [this](const auto& w) { return w.get() == this; });
}

namespace pasteboard {
void clear() { state().pasteboard.reset(); }
void set_string(const std::string& text) {
  state().pasteboard = text;
  // The file is rewritten on each set; `clear` leaves it as it is.
  if (auto dir = ::platform::sim::state_dir()) std::ofstream(*dir / "pasteboard.txt", std::ios::trunc) << text;
}
std::optional<std::string> string() { return state().pasteboard; }
}  // namespace pasteboard

namespace sim {

// Answers are used in FIFO order, one per `run_modal`.
void queue_alert_answer(int button_index, std::string field_text) {
  state().queued_answers.push_back({button_index, std::move(field_text)});
}
const std::vector<AlertRecord>& alerts() { return state().alerts; }
void clear_alerts() {
  state().alerts.clear();
  state().queued_answers.clear();
}
void run_pending(bool fire_all_timers) { run_once(fire_all_timers); }

std::vector<std::shared_ptr<StatusItem>> status_items() {
  std::vector<std::shared_ptr<StatusItem>> out;
  for (auto& w : state().status_items)
    if (auto p = w.lock()) out.push_back(p);
  return out;
}

std::vector<std::shared_ptr<Window>> windows() { return state().windows; }
int activations() { return state().activations; }

// Timers are dropped without being invalidated; callers may still hold them, but they never fire
// again.
void reset() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.tasks.clear();
    s.stopped = false;
  }
  s.timers.clear();
  s.status_items.clear();
  s.windows.clear();
  s.queued_answers.clear();
  s.alerts.clear();
  s.pasteboard.reset();
  s.activations = 0;
  terminal::reset();
}

}  // namespace sim
}  // namespace platform::appkit
