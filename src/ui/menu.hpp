#pragma once
// The menu-bar application: the status item, its menu and the one-second
// refresh from UiState, the pairing window and the menu actions. Main thread
// only; the one VelorinMenu lives until the process ends.
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit.hpp"
#include "ui/ui_state.hpp"

namespace velorin::ui {

namespace ak = platform::appkit;

struct VelorinMenu {
  UiHandle ui;
  std::shared_ptr<ak::MenuItem> status_item;
  std::shared_ptr<ak::MenuItem> pair_code_item;
  std::shared_ptr<ak::MenuItem> show_qr_item;
  std::shared_ptr<ak::MenuItem> password_item;
  std::shared_ptr<ak::MenuItem> disable_password_item;
  std::shared_ptr<ak::Window> qr_window;
  std::optional<std::string> qr_pair_code;

  // Kept alive with the menu object.
  std::shared_ptr<ak::Menu> menu;
  std::shared_ptr<ak::StatusItem> bar_item;
  std::shared_ptr<ak::Timer> timer;

  // Actions, as the menu items and the timer call them.
  void tick();
  void show_qr();
  void change_password();
  void disable_password();
  void open_account();
  void copy_link();
  [[noreturn]] void stop();
};

// The menu icon: the embedded 36x36 picture at 18x18 points, a template image.
ak::Image menu_icon();
// Builds the menu object, menu, status item and timer, and refreshes once
// (everything of run_menu_bar except the event loop).
std::shared_ptr<VelorinMenu> build_menu_bar(UiHandle ui);
// Never returns: builds the menu bar and runs the event loop.
[[noreturn]] void run_menu_bar(UiHandle ui);
void refresh_menu(VelorinMenu& menu);
void show_qr_window(VelorinMenu& menu);

// The pairing window's pieces, exposed for tests.
std::string qr_content(const std::string& account, const std::string& code);
// The 260x260-point QR picture drawn at `scale` pixels per point; nullopt when
// the content does not fit in a QR code. `modules` receives W.
std::optional<ak::Image> qr_image(const std::string& content, int scale, int* modules = nullptr);

}  // namespace velorin::ui
