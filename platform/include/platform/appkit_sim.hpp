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

// The menu as the terminal shows it, and choosing an item by the number shown
// there (false when no enabled item has that number).
std::string render_menu();
bool choose_menu_number(int number);

// Resets the whole simulated AppKit (status items, windows, alerts, timers,
// pasteboard) between tests.
void reset();

}  // namespace platform::appkit::sim
