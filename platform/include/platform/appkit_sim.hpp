#pragma once
// Inspection and driving hooks of the simulated Mac's headless AppKit, for
// tests. Main thread only, like AppKit itself.
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit.hpp"

namespace platform::appkit::sim {

struct AlertRecord {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
  bool secure_field = false;
  int answer = 0;
  std::string field_text;
};

// The answer the next modal alert gets at once (index 0 = first button).
// Several queued answers serve several alerts in order.
void queue_alert_answer(int button_index, std::string field_text = {});
// Every alert run so far, oldest first.
const std::vector<AlertRecord>& alerts();
// Forgets the alerts run so far and any answers still queued.
void clear_alerts();

// Runs everything posted so far and fires the timers that are due (or all of
// them when `fire_all_timers`); never waits.
void run_pending(bool fire_all_timers = false);

std::vector<std::shared_ptr<StatusItem>> status_items();
std::vector<std::shared_ptr<Window>> windows();
int activations();

// The menu as the terminal shows it, and choosing a shown, enabled item by its
// access key (false when none has that key). A key typed in the Russian
// layout counts as the Latin letter on the same key.
std::string render_menu();
bool choose_menu_key(const std::string& key);
// The access key of the menu's last item that can be chosen (empty: none).
std::string last_menu_key();

// The terminal front. `force_terminal` makes it behave as when standard input
// and output are a terminal (dialogs are asked there), or as when they are
// not; `type_line` hands it a line as if typed there; `terminal_output` is
// everything it printed since the last reset.
void force_terminal(bool attached);
void type_line(std::string line);
std::string terminal_output();
// Starts answering the system's dialogs (the osascript stand-in asks through
// $VELORIN_SIM_DIR/dialogs.sock); the event loop does this itself. False when
// there is no state directory or the socket cannot be made.
bool serve_dialogs();

// The page addresses the terminal's banner shows for a TCP listener on
// `bound_ip` (numeric) and `port`: that address, or, when bound to every
// address, 127.0.0.1 for this machine followed by each of `machine_ipv4`.
// Each is the URL, then optionally two spaces and a note.
std::vector<std::string> page_urls(const std::string& bound_ip, int port, const std::vector<std::string>& machine_ipv4);

// Resets the whole simulated AppKit (status items, windows, alerts, timers,
// pasteboard, the terminal front's prompts and output) between tests.
void reset();

}  // namespace platform::appkit::sim
