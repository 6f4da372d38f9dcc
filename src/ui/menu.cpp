/*
 * Builds and drives the menu-bar item on the main thread. build_menu_bar creates the menu object,
 * its items and a repeating one-second timer; run_menu_bar then runs the event loop. Item actions
 * and the timer hold only weak references to the menu object. Each tick calls refresh_menu, which
 * rereads the shared UI state for titles and visibility and opens the pairing window when a
 * request flag is set.
 */
#include "ui/menu.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/exit.hpp"

#include "util/log.hpp"

extern const unsigned char velorin_menu_icon_png[];
extern const std::size_t velorin_menu_icon_png_size;

namespace velorin::ui {
namespace {

// Used for states the menu cannot recover from: it prints the message and aborts without
// unwinding.
[[noreturn]] void panic(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// A menu item with an empty key equivalent whose action calls `method` on the
// menu object (none when `method` is null). `access_key` is the item's own
// letter for choosing it from the keyboard: fixed per item, so that showing
// or hiding other items never gives a key another meaning.
std::shared_ptr<ak::MenuItem> menu_item(std::string title, void (VelorinMenu::*method)(),
                                        const std::shared_ptr<VelorinMenu>& target, std::string access_key = {}) {
  std::function<void()> action;
  if (method != nullptr) {
    std::weak_ptr<VelorinMenu> weak = target;
    // With a weak pointer, an item's action never keeps the menu object alive; once that object is
    // gone, choosing the item does nothing.
    action = [weak, method] {
      if (auto m = weak.lock()) ((*m).*method)();
    };
  }
  auto item = ak::MenuItem::make(std::move(title), std::move(action));
  item->set_access_key(std::move(access_key));
  return item;
}

}  // namespace

ak::Image menu_icon() {
  auto image = ak::decode_png(velorin_menu_icon_png, velorin_menu_icon_png_size);
  // The picture is built into the program, so a failed decode aborts rather than showing no icon.
  if (!image) panic("встроенная картинка значка");
  image->width_pt = 18;
  image->height_pt = 18;
  image->is_template = true;
  return *image;
}

std::shared_ptr<VelorinMenu> build_menu_bar(UiHandle ui) {
  // Checked before any AppKit call is made.
  if (!ak::is_main_thread()) panic("AppKit нужен главный поток");
  ak::set_accessory_policy();

  auto m = std::make_shared<VelorinMenu>();
  m->ui = std::move(ui);
  m->menu = ak::Menu::make();
  // Items are enabled by hand, so the disabled status and code lines stay disabled.
  m->menu->set_autoenables_items(false);

  // The status and pairing-code lines only display text: no action, disabled. The code line starts
  // with an empty title that refresh_menu fills in.
  auto status = menu_item("Velorin", nullptr, m);
  status->set_enabled(false);
  auto pair = menu_item("", nullptr, m);
  pair->set_enabled(false);
  auto show_qr = menu_item("Показать QR для привязки…", &VelorinMenu::show_qr, m, "q");
  auto password = menu_item("Задать пароль для подключения по ссылке…", &VelorinMenu::change_password, m, "p");
  auto disable = menu_item("Выключить вход по паролю", &VelorinMenu::disable_password, m, "d");
  auto account = menu_item("Открыть кабинет", &VelorinMenu::open_account, m, "a");
  auto copy = menu_item("Скопировать ссылку на этот Мак", &VelorinMenu::copy_link, m, "c");
  auto stop = menu_item("Остановить Velorin", &VelorinMenu::stop, m, "s");
  for (auto& item : {status, pair, show_qr, ak::MenuItem::separator(), password, disable, account, copy,
                     ak::MenuItem::separator(), stop})
    m->menu->add_item(item);
  // Kept so that refresh_menu can retitle and hide these items later.
  m->password_item = password;
  m->disable_password_item = disable;
  m->status_item = status;
  m->pair_code_item = pair;
  m->show_qr_item = show_qr;

  m->bar_item = ak::StatusItem::create_variable_length();
  // The status item may have no button; the menu is attached either way.
  if (m->bar_item->has_button()) {
    m->bar_item->set_button_image(menu_icon());
    m->bar_item->set_button_tooltip("Velorin");
  }
  m->bar_item->set_menu(m->menu);

  // One refresh right away, so the menu shows real titles before the first tick.
  refresh_menu(*m);
  std::weak_ptr<VelorinMenu> weak = m;
  // The timer holds a weak pointer, so its ticks do nothing once the menu object is released.
  m->timer = ak::Timer::schedule_repeating(1.0, [weak] {
    if (auto menu = weak.lock()) menu->tick();
  });
  return m;
}

void run_menu_bar(UiHandle ui) {
  // The local keeps the menu object alive for the whole event loop, since the timer and the
  // actions only hold weak references.
  auto menu = build_menu_bar(std::move(ui));
  ak::run_event_loop();
  exit_process(0);
}

void VelorinMenu::tick() { refresh_menu(*this); }

void VelorinMenu::show_qr() { show_qr_window(*this); }

void refresh_menu(VelorinMenu& m) {
  // An empty password means password sign-in is off: the item then reads "set" rather than
  // "change", and the item that turns it off is hidden.
  bool has_password = !link_password(*m.ui).empty();
  if (m.password_item)
    m.password_item->set_title(has_password ? "Сменить пароль для подключения по ссылке…"
                                            : "Задать пароль для подключения по ссылке…");
  if (m.disable_password_item) m.disable_password_item->set_hidden(!has_password);

  bool online = m.ui->online.load();
  std::string status;
  // A connected peer wins over the online flag: connected, else online, else offline.
  if (auto peer = m.ui->connected_peer.get()) status = fmt::format("\U0001F535 Velorin \u00B7 подключён: {}", *peer);
  else if (online) status = "\U0001F7E2 Velorin \u00B7 в сети";
  else status = "\u26AA\uFE0F Velorin \u00B7 не в сети";
  if (m.status_item) m.status_item->set_title(status);

  // Both pairing items show only when the program is online, unclaimed and has a code; online with
  // a code but already claimed hides both.
  bool hide_pairing = !online || m.ui->claimed.load();
  auto code = pair_code_display(*m.ui);
  if (m.pair_code_item) {
    m.pair_code_item->set_hidden(!code || hide_pairing);
    if (code) m.pair_code_item->set_title(fmt::format("Код для привязки: {}", *code));
  }
  if (m.show_qr_item) m.show_qr_item->set_hidden(!code || hide_pairing);

  // exchange clears the request as it reads it, so one request opens the window once, although the
  // refresh runs every second.
  if (m.ui->show_qr_request.exchange(false)) show_qr_window(m);
}

}  // namespace velorin::ui
