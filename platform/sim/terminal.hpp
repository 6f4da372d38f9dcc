#pragma once
// The simulated Mac's terminal front: the one owner of the host's standard
// input and output, inside platform/sim only. Main thread only, except
// `print` and what says otherwise.
//
// A line typed at the terminal goes to the oldest open prompt (an alert of the
// application, or a dialog of another program such as the approval dialog),
// or chooses a menu item by its access key when no prompt is open. Prompts are
// asked one at a time, in the order they opened; each keeps its own deadline
// meanwhile. The menu is printed when it changes and again after each prompt,
// never in the middle of one.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::appkit::terminal {

struct Answer {
  int button = -1;   // index into the prompt's buttons; -1: the deadline passed
  std::string text;  // what was typed into the secure field
};

struct Prompt {
  std::string title;
  std::string message;  // may hold line feeds
  std::vector<std::string> buttons;
  int default_button = 0;     // what Enter chooses; -1: nothing
  bool secure_field = false;  // first a line of text that is not echoed
  // On platform::monotonic_now(); unset: waits for as long as it takes.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Called once with the answer, unless the prompt is withdrawn first.
  std::function<void(const Answer&)> done;
};

// Standard input and output are both a terminal (or a test said so).
bool attached();
// Starts the thread that reads lines from standard input (once).
void start_reader();
// Writes to standard output at once; any thread.
void print(const std::string& text);
// Opens a prompt; it is asked when the ones before it are done. Gives its id.
int open(Prompt prompt);
// Closes a prompt without an answer (its `done` is not called).
void withdraw(int id);
void take_line(std::string line);
// The event loop's work on every turn: deadlines, the menu, the banner.
void idle();
// How long the event loop may sleep before `idle` has work again.
std::chrono::steady_clock::duration idle_wait();
// Prints the menu again once no prompt is open.
void menu_again();
// How the terminal draws a dialog: title, message lines, numbered buttons.
std::string box(const std::string& title, const std::string& message, const std::vector<std::string>& buttons);
void reset();

// Page addresses for the banner (banner.cpp): empty until this process
// listens on TCP.
std::vector<std::string> page_addresses();

}  // namespace platform::appkit::terminal

// Dialogs of other programs (dialogs.cpp): the osascript stand-in asks
// through $VELORIN_SIM_DIR/dialogs.sock and waits for the answer.
namespace platform::appkit::dialogs {

bool serve();
// Whether this process is the one that shows the dialogs (serve() made the
// socket); event loop thread.
bool serving();
void idle();
std::chrono::steady_clock::duration idle_wait();

}  // namespace platform::appkit::dialogs
