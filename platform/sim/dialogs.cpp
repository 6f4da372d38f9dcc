// Dialogs that other programs of the simulated Mac show (the approval dialog
// of the osascript stand-in): the stand-in (sim/dialog.py) connects to
// $VELORIN_SIM_DIR/dialogs.sock, sends the dialog and waits for one answer
// line. The request is lines "key<TAB>value" (value with \\, \n and \t
// escaped) ended by an empty line:
//   host      the process id of the host that ran the stand-in
//   title, message, button (once per button, in order), default
//   give_up   seconds after which the dialog closes by itself (optional)
//   preset    the answer a setting gives, or nothing: then the person at the
//             terminal answers, or `otherwise` when there is no terminal
//   otherwise, source (where the preset came from), delay (seconds before
//             a preset or `otherwise` answer)
// Answers: "button:<title>", "gave-up", or "other" when the dialog is not
// this host's. Every dialog and its outcome is printed on the terminal.
//
// Threads: one thread accepts, one per connection reads the request and then
// waits for the stand-in to go; both only post to the main thread, which owns
// every open dialog and closes each connection once its thread reports it gone.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/appkit.hpp"
#include "platform/appkit_sim.hpp"
#include "platform/clock.hpp"
#include "platform/sim.hpp"
#include "terminal.hpp"

namespace platform::appkit::dialogs {
namespace {

using Clock = std::chrono::steady_clock;

struct Request {
  long host = 0;
  std::string title, message, default_button, preset, otherwise, source;
  std::vector<std::string> buttons;
  std::optional<double> give_up;
  double delay = 0;
};

struct Conn {
  int fd = -1;
  Request req;
  int prompt = 0;  // the terminal prompt asking it, 0: none
  bool answered = false;
  std::optional<Clock::time_point> due;  // when the preset or `otherwise` answers
  std::string due_answer;
};

std::vector<std::shared_ptr<Conn>> g_open;  // main thread
int g_listener = -1;                        // main thread
std::string g_path;

std::string unescape(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

double number(const std::string& v) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  return end != v.c_str() && d >= 0 && d < 1e6 ? d : 0;
}

std::optional<Request> parse(const std::string& text) {
  Request r;
  std::size_t from = 0;
  while (from < text.size()) {
    auto end = text.find('\n', from);
    std::string line = text.substr(from, end - from);
    from = end == std::string::npos ? text.size() : end + 1;
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string key = line.substr(0, tab), value = unescape(line.substr(tab + 1));
    if (key == "host")
      r.host = std::strtol(value.c_str(), nullptr, 10);
    else if (key == "title")
      r.title = value;
    else if (key == "message")
      r.message = value;
    else if (key == "button")
      r.buttons.push_back(value);
    else if (key == "default")
      r.default_button = value;
    else if (key == "give_up")
      r.give_up = number(value);
    else if (key == "preset")
      r.preset = value;
    else if (key == "otherwise")
      r.otherwise = value;
    else if (key == "source")
      r.source = value;
    else if (key == "delay")
      r.delay = number(value);
  }
  if (r.buttons.empty() || r.otherwise.empty()) return std::nullopt;
  return r;
}

// "button:Разрешить" → «Разрешить»; "gave-up" → the time-out.
std::string describe(const std::string& answer) {
  if (answer.starts_with("button:")) return "«" + answer.substr(7) + "»";
  return "время вышло, ответа нет";
}

void reply(Conn& c, const std::string& answer) {
  if (c.answered) return;
  c.answered = true;
  std::string line = answer + "\n";
  (void)::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
  ::shutdown(c.fd, SHUT_RDWR);  // its thread sees the end and reports it gone
}

void arrive(const std::shared_ptr<Conn>& c) {
  const Request& r = c->req;
  if (r.host != ::getpid()) {
    reply(*c, "other");
    return;
  }
  g_open.push_back(c);
  if (r.preset.empty() && terminal::attached()) {
    int def = -1;
    for (std::size_t i = 0; i < r.buttons.size(); ++i)
      if (r.buttons[i] == r.default_button) def = static_cast<int>(i);
    std::optional<Clock::time_point> deadline;
    if (r.give_up)
      deadline =
          monotonic_now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*r.give_up));
    std::weak_ptr<Conn> weak = c;
    c->prompt = terminal::open(
        {r.title, r.message, r.buttons, def, false, deadline, [weak](const terminal::Answer& a) {
           auto conn = weak.lock();
           if (!conn) return;
           conn->prompt = 0;
           reply(*conn, a.button < 0 ? "gave-up" : "button:" + conn->req.buttons[static_cast<std::size_t>(a.button)]);
         }});
    return;
  }
  // Nobody is asked: a setting answers, or the default when there is no
  // terminal. Shown all the same, so the terminal tells what happened.
  c->due_answer = r.preset.empty() ? r.otherwise : r.preset;
  c->due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.delay));
  std::string why = r.preset.empty() ? "нет терминала, ответ по умолчанию" : "отвечает настройка " + r.source;
  terminal::print(terminal::box(r.title, r.message, r.buttons) + "└─ " + why + ": " + describe(c->due_answer) + "\n");
}

void gone(const std::shared_ptr<Conn>& c) {
  if (!c->answered && c->prompt != 0) terminal::withdraw(c->prompt);
  std::erase(g_open, c);
  ::close(c->fd);
}

// Reads one request, hands it to the main thread, then waits for the
// stand-in to hang up (or for the main thread's shutdown after the answer).
void serve_connection(int fd) {
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string text;
  char buf[4096];
  while (text.find("\n\n") == std::string::npos && text.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto req = text.find("\n\n") == std::string::npos ? std::nullopt : parse(text.substr(0, text.find("\n\n") + 1));
  if (!req) {
    ::close(fd);
    return;
  }
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->req = std::move(*req);
  post([c] { arrive(c); });
  limit = {0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  post([c] { gone(c); });
}

}  // namespace

bool serve() {
  auto dir = ::platform::sim::state_dir();
  if (!dir) return false;
  std::string path = (*dir / "dialogs.sock").string();
  if (g_listener >= 0 && path == g_path) return true;
  if (g_listener >= 0) ::shutdown(g_listener, SHUT_RDWR);  // its thread closes it
  g_listener = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    terminal::print("Путь " + path + " слишком длинный для сокета: диалоги отвечает настройка VELORIN_SIM_DIALOG.\n");
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (::bind(fd, sa, sizeof addr) != 0 && errno == EADDRINUSE) {
    // Left by a host that ended, unless one still answers there.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && ::connect(probe, sa, sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      terminal::print("Другой хост уже показывает диалоги из " + dir->string() +
                      ": диалоги этого отвечает настройка VELORIN_SIM_DIALOG.\n");
      ::close(fd);
      return false;
    }
    ::unlink(path.c_str());
    if (::bind(fd, sa, sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
  }
  if (::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  g_listener = fd;
  g_path = path;
  std::thread([fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0)
        std::thread(serve_connection, c).detach();
      else if (errno != EINTR && errno != ECONNABORTED)
        break;
    }
    ::close(fd);
  }).detach();
  return true;
}

bool serving() { return g_listener >= 0; }

void idle() {
  auto now = Clock::now();
  for (auto open = g_open; auto& c : open) {
    if (!c->due || *c->due > now || c->answered) continue;
    c->due.reset();
    terminal::print("Диалог «" + c->req.title + "» закрыт: " + describe(c->due_answer) + "\n");
    reply(*c, c->due_answer);
    terminal::menu_again();
  }
}

Clock::duration idle_wait() {
  Clock::duration wait = std::chrono::seconds(1);
  auto now = Clock::now();
  for (auto& c : g_open)
    if (c->due) wait = std::min(wait, std::max<Clock::duration>(*c->due - now, Clock::duration::zero()));
  return wait;
}

}  // namespace platform::appkit::dialogs

namespace platform::appkit::sim {
bool serve_dialogs() { return dialogs::serve(); }
}  // namespace platform::appkit::sim
