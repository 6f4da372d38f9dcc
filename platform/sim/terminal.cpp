// The simulated Mac's terminal front: prompts asked one at a time, the menu
// with its access keys, the page banner, and password entry without echo.
#include "terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/appkit.hpp"
#include "platform/appkit_sim.hpp"
#include "platform/clock.hpp"

namespace platform::appkit::terminal {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One queued prompt. `field_done` records that the hidden text of a secure field was already
// taken, and `field_text` carries that text into the Answer.
struct Open {
  int id = 0;
  Prompt prompt;
  bool field_done = false;
  std::string field_text;
};

// `menu_due` forces the next menu print even when the rendered text equals `last_menu`. `started`
// and `next_banner_check` pace the banner polling.
struct State {
  std::optional<bool> forced;  // a test's say on `attached`
  bool reader_started = false;
  std::deque<Open> prompts;  // the front one is asked
  bool front_shown = false;
  int next_id = 1;
  std::string last_menu;
  bool menu_due = false;
  bool banner_done = false;
  Clock::time_point started{};
  Clock::time_point next_banner_check{};
  std::string page;  // the first page address, repeated under the menu
};

// The State is allocated once and never destroyed, so `state()` keeps returning a usable object
// for the life of the process.
State& state() {
  static auto* s = new State();
  return *s;
}

// Output, and the copy tests read (kept only while a test forces the mode).
std::mutex g_out_mutex;
std::string g_output;

// Echo is off only while a secure field is asked. A signal that ends the
// process meanwhile must not leave the person's terminal without echo.
termios g_saved_termios{};
std::atomic<bool> g_echo_off{false};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_old_actions[std::size(kEndingSignals)];

// Runs as the handler for the ending signals. It restores the saved terminal settings only if echo
// is still off, then goes back to the default action and raises again, so the process ends by the
// same signal.
void restore_and_reraise(int sig) {
  if (g_echo_off.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// `g_echo_off` makes both directions idempotent. A second call to turn echo off would otherwise
// save the already quiet settings as the ones to restore. Handlers are installed and the flag is
// set before echo goes off, so a signal arriving right after `tcsetattr` restores the terminal.
// Turning echo on restores the settings first, then clears the flag, then puts back the previous
// handlers. When standard input is not a terminal, nothing changes.
void set_echo(bool on) {
  if (!::isatty(STDIN_FILENO)) return;
  if (!on && !g_echo_off.load()) {
    if (::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    struct sigaction act {};
    act.sa_handler = restore_and_reraise;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &act, &g_old_actions[i]);
    termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter still moves to a new line
    g_echo_off = true;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  } else if (on && g_echo_off.load()) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_echo_off = false;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &g_old_actions[i], nullptr);
  }
}

// Buttons are numbered from 1: {"Allow", "Deny"} gives "│  1. Allow  2. Deny" and a line feed.
std::string buttons_line(const std::vector<std::string>& buttons) {
  std::string out = "│";
  for (std::size_t i = 0; i < buttons.size(); ++i) out += "  " + std::to_string(i + 1) + ". " + buttons[i];
  return out + "\n";
}

// "└─ Введите номер кнопки (Enter — «Отклонить»; …):"
std::string ask_line(const Prompt& p, const std::string& lead = "Введите номер кнопки") {
  // Notes are joined inside one pair of parentheses. The Enter note appears only when
  // `default_button` indexes a real button. The time left is rounded up and never printed below 0,
  // so 4.2 s left shows as 5.
  std::string out = "└─ " + lead;
  std::vector<std::string> notes;
  if (p.default_button >= 0 && static_cast<std::size_t>(p.default_button) < p.buttons.size())
    notes.push_back("Enter — «" + p.buttons[static_cast<std::size_t>(p.default_button)] + "»");
  if (p.deadline) {
    auto left = std::chrono::ceil<std::chrono::seconds>(*p.deadline - monotonic_now()).count();
    notes.push_back("без ответа закроется через " + std::to_string(std::max<long long>(left, 0)) + " с");
  }
  for (std::size_t i = 0; i < notes.size(); ++i) out += (i == 0 ? " (" : "; ") + notes[i];
  return out + (notes.empty() ? ":\n" : "):\n");
}

// A secure field is asked first without buttons. The buttons are shown only after the text is
// taken in `answer_front`.
void show_front() {
  auto& s = state();
  Open& o = s.prompts.front();
  s.front_shown = true;
  if (o.prompt.secure_field && !o.field_done) {
    set_echo(false);  // before the question, so nothing typed after it shows
    print(box(o.prompt.title, o.prompt.message, {}) + "│ Введите текст поля и нажмите Enter (ввод не отображается):\n");
    return;
  }
  print(box(o.prompt.title, o.prompt.message, o.prompt.buttons) + ask_line(o.prompt));
}

// Takes the prompt out of the queue, then answers it, then asks the next.
void finish(std::size_t index, const Answer& answer) {
  auto& s = state();
  // The prompt is moved out and erased before `done` runs, so the callback sees a queue without it
  // and may open another prompt.
  Open o = std::move(s.prompts[index]);
  s.prompts.erase(s.prompts.begin() + static_cast<std::ptrdiff_t>(index));
  // Only the front prompt can have been shown or can have echo off, so only its removal resets
  // these.
  if (index == 0) {
    s.front_shown = false;
    set_echo(true);
  }
  if (o.prompt.done) o.prompt.done(answer);
  // Once the queue is empty, the menu is printed again even if it has not changed.
  if (s.prompts.empty()) s.menu_due = true;
}

// Strips only spaces and tabs; a line of nothing but those becomes empty.
std::string trimmed(const std::string& text) {
  auto b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

// The first line for a secure field is the hidden text. After that, an empty line picks the
// default, digits pick a 1-based button, and any other text must equal a button label exactly (the
// last equal label wins). With three buttons, "2" gives index 1. Entries such as "0", "7", or an
// empty line with default -1 print the range and leave the prompt open.
void answer_front(const std::string& typed) {
  auto& s = state();
  Open& o = s.prompts.front();
  if (o.prompt.secure_field && !o.field_done) {
    o.field_done = true;
    o.field_text = typed;
    set_echo(true);
    print(buttons_line(o.prompt.buttons) + ask_line(o.prompt));
    return;
  }
  const auto& buttons = o.prompt.buttons;
  std::string line = trimmed(typed);
  int chosen = -1;
  if (line.empty()) {
    chosen = o.prompt.default_button;
  } else if (line.find_first_not_of("0123456789") == std::string::npos && line.size() < 4) {
    int n = std::stoi(line);
    if (n >= 1 && static_cast<std::size_t>(n) <= buttons.size()) chosen = n - 1;
  } else {
    for (std::size_t i = 0; i < buttons.size(); ++i)
      if (buttons[i] == line) chosen = static_cast<int>(i);
  }
  if (chosen < 0 || static_cast<std::size_t>(chosen) >= buttons.size()) {
    print(ask_line(o.prompt, "Введите номер кнопки от 1 до " + std::to_string(buttons.size())));
    return;
  }
  print("└─ Ответ: «" + buttons[static_cast<std::size_t>(chosen)] + "»\n");
  finish(0, Answer{chosen, o.field_text});
}

void expire_deadlines() {
  auto& s = state();
  auto now = monotonic_now();
  // After `finish`, `i` is not advanced, because the erase moves the next prompt into position
  // `i`.
  for (std::size_t i = 0; i < s.prompts.size();) {
    const Prompt& p = s.prompts[i].prompt;
    if (!p.deadline || *p.deadline > now) {
      ++i;
      continue;
    }
    if (i == 0 && s.front_shown)
      print("└─ Время вышло: диалог закрылся сам, без ответа\n");
    else
      print("Диалог «" + p.title + "» закрылся сам, не дождавшись очереди: время вышло\n");
    finish(i, Answer{});
  }
}

// Polls `page_addresses` at most every 100 ms, and gives up without a banner after 60 s of never
// listening. `s.page` is the first address cut at its first space.
void show_banner_when_listening() {
  auto& s = state();
  auto now = Clock::now();
  if (s.banner_done || now < s.next_banner_check) return;
  if (s.started == Clock::time_point{}) s.started = now;
  s.next_banner_check = now + 100ms;
  auto pages = page_addresses();
  if (pages.empty()) {
    if (now - s.started > 60s) s.banner_done = true;  // never listened: no banner
    return;
  }
  s.banner_done = true;
  s.page = pages.front().substr(0, pages.front().find(' '));
  std::string out = "\n══ Velorin на симулированном Маке ══\nОткройте страницу в браузере:\n";
  for (const auto& p : pages) out += "  " + p + "\n";
  if (!attached())
    out += "Терминала нет: диалог подтверждения отвечает настройка VELORIN_SIM_DIALOG (по умолчанию decline).\n";
  else if (dialogs::serving())
    out += "Диалоги Мака (подтверждение входа, пароль) появляются здесь: ответ — номер кнопки и Enter.\n";
  else
    out += "Диалоги Мака здесь не показываются: диалог подтверждения отвечает настройка VELORIN_SIM_DIALOG "
           "(по умолчанию decline).\n";
  std::string last = sim::last_menu_key();
  out += "Остановить: " + (last.empty() ? std::string() : "[" + last + "], ") + "последний пункт меню, или Ctrl+C.\n";
  print(out);
  s.menu_due = true;
}

// Prints only when the rendered menu changed or `menu_due` is set. The 3 s wait uses `started`,
// which the banner step sets earlier in the same `idle` turn.
void show_menu_if_due() {
  auto& s = state();
  // At start the menu waits a little for the banner, so that it comes last.
  if (!s.banner_done && Clock::now() - s.started < 3s) return;
  std::string now = sim::render_menu();
  if (now.empty() || (now == s.last_menu && !s.menu_due)) return;
  s.last_menu = now;
  s.menu_due = false;
  if (!s.page.empty()) now += "(страница: " + s.page + ")\n";
  print(now);
}

}  // namespace

// A forced value wins. The real check runs once and is cached for the life of the process.
bool attached() {
  if (auto f = state().forced) return *f;
  static const bool tty = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
  return tty;
}

// The reader thread never touches State. Each line is handed to `post`, so `take_line` runs
// wherever posted work runs. The flag stops a second reader from starting.
void start_reader() {
  auto& s = state();
  if (s.reader_started) return;
  s.reader_started = true;
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) post([line] { take_line(line); });
  }).detach();
}

// The lock keeps text from different threads from interleaving and guards `g_output`, which grows
// only while a test forces the mode.
void print(const std::string& text) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (state().forced) g_output += text;
}

// Ids rise from 1. Only a prompt that enters an empty queue is shown at once; later ones print a
// waiting note and are shown when they reach the front.
int open(Prompt prompt) {
  auto& s = state();
  int id = s.next_id++;
  if (!s.prompts.empty()) print("Ещё один диалог («" + prompt.title + "») ждёт, пока ответят на текущий.\n");
  s.prompts.push_back(Open{id, std::move(prompt), false, {}});
  if (s.prompts.size() == 1) show_front();
  return id;
}

// `done` is cleared before `finish`, so a withdrawn prompt's callback never runs. An unknown id is
// ignored.
void withdraw(int id) {
  auto& s = state();
  for (std::size_t i = 0; i < s.prompts.size(); ++i) {
    if (s.prompts[i].id != id) continue;
    s.prompts[i].prompt.done = nullptr;
    if (i == 0 && s.front_shown) print("└─ Диалог закрыт без ответа\n");
    finish(i, Answer{});
    return;
  }
}

void take_line(std::string line) {
  // Drops a trailing carriage return so lines ending in CR LF match labels and menu keys.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto& s = state();
  if (!s.prompts.empty()) {
    if (!s.front_shown) show_front();
    answer_front(line);
    return;
  }
  // With no prompt open, a blank line is ignored. Any other line is a menu key, and the menu is
  // marked due whether or not the key matched.
  line = trimmed(line);
  if (line.empty()) return;
  if (!sim::choose_menu_key(line))
    print("Нет такого пункта меню: " + line + " (буквы пунктов — в квадратных скобках)\n");
  s.menu_due = true;
}

void idle() {
  auto& s = state();
  // Deadlines expire before anything is shown, so an expired front prompt is not redrawn. The
  // banner step comes before the menu step.
  expire_deadlines();
  show_banner_when_listening();
  if (!s.prompts.empty()) {
    if (!s.front_shown) show_front();
    return;
  }
  show_menu_if_due();
}

// Sleeps 1 s by default, 100 ms while the banner is pending, and never past the nearest prompt
// deadline. A deadline already passed gives 0.
Clock::duration idle_wait() {
  auto& s = state();
  Clock::duration wait = 1s;
  if (!s.banner_done) wait = 100ms;
  auto now = monotonic_now();
  for (const auto& o : s.prompts)
    if (o.prompt.deadline) wait = std::min(wait, std::max<Clock::duration>(*o.prompt.deadline - now, 0ms));
  return wait;
}

void menu_again() { state().menu_due = true; }

// Each message line gets a "│ " prefix, and empty lines become a bare "│". A message ending in a
// line feed therefore adds one bare "│" line, and an empty message prints only the title.
std::string box(const std::string& title, const std::string& message, const std::vector<std::string>& buttons) {
  std::string out = "\n┌─ " + title + "\n";
  std::size_t from = 0;
  while (!message.empty() && from <= message.size()) {
    auto end = message.find('\n', from);
    std::string line = message.substr(from, end == std::string::npos ? std::string::npos : end - from);
    out += (line.empty() ? "│" : "│ " + line) + "\n";
    if (end == std::string::npos) break;
    from = end + 1;
  }
  if (!buttons.empty()) out += buttons_line(buttons);
  return out;
}

// Echo is restored before the state is cleared. `reader_started` survives because the reader
// thread keeps running and must not be started twice.
void reset() {
  auto& s = state();
  set_echo(true);
  bool reader = s.reader_started;
  s = State{};
  s.reader_started = reader;
  std::lock_guard lock(g_out_mutex);
  g_output.clear();
}

}  // namespace platform::appkit::terminal

namespace platform::appkit::sim {

// Forcing the mode also makes `print` keep a copy that `terminal_output` returns.
void force_terminal(bool attached) { terminal::state().forced = attached; }
void type_line(std::string line) { terminal::take_line(std::move(line)); }
std::string terminal_output() {
  std::lock_guard lock(terminal::g_out_mutex);
  return terminal::g_output;
}

}  // namespace platform::appkit::sim
