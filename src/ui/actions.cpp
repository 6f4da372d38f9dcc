// The menu's actions: the link password, the account page, the link, stop.
#include <unistd.h>

#include <cstdlib>

#include "util/exit.hpp"

#include "system/cloud_service.hpp"
#include "config/config.hpp"
#include "system/system.hpp"
#include "ui/menu.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velorin::ui {
namespace {
const log::Target logger("velorin::ui::mac");
}

void VelorinMenu::change_password() {
  ak::Alert alert;
  alert.set_message_text("Пароль для подключения по ссылке");
  alert.set_informative_text(
      "С ним к этому Маку можно подключиться по ссылке без входа в аккаунт. Владелец аккаунта подключается и без "
      "пароля. Минимум 4 символа.");
  alert.add_button("Сохранить");
  alert.add_button("Отмена");
  alert.add_secure_text_field(260, 24);
  ak::activate_ignoring_other_apps();
  // Any button but the first closes the dialog and leaves the setting unchanged.
  if (alert.run_modal() != ak::Alert::kFirstButton) return;

  const std::string& password = alert.field_text();
  // The minimum counts scalar values, not bytes, so four Cyrillic letters (eight UTF-8 bytes)
  // pass, and three never do.
  if (text::count_scalars(password) < 4) {
    ak::Alert too_short;
    too_short.set_message_text("Пароль не сохранён");
    too_short.set_informative_text("Нужно минимум 4 символа.");
    too_short.run_modal();
    return;
  }
  // The setting is saved before the in-memory password changes, so a failed save leaves the
  // running state as it was.
  if (auto saved = config::set_env_value(password); !saved) {
    ak::Alert failed;
    failed.set_message_text("Не удалось сохранить пароль");
    failed.set_informative_text(saved.error().display());
    failed.run_modal();
    return;
  }
  // The menu is not refreshed here; the next one-second tick retitles the items for the new
  // password.
  set_link_password(*ui, password);
  logger.info("пароль изменён из меню");
}

void VelorinMenu::disable_password() {
  // An empty value turns password sign-in off. On a failed save the in-memory password stays, and
  // the menu is refreshed either way.
  if (auto saved = config::set_env_value(""); !saved) {
    logger.warn("не удалось сохранить настройки: {}", saved.error().display());
  } else {
    set_link_password(*ui, "");
    logger.info("вход по паролю выключен из меню");
  }
  refresh_menu(*this);
}

void VelorinMenu::open_account() {
  // Falls back on the default account page while no account address is known.
  system::open_with_system(ui->account_url.get().value_or(system::kDefaultAccountPage));
}

void VelorinMenu::copy_link() {
  // With no link, the pasteboard is left untouched rather than cleared.
  ui->link.with([](const std::optional<std::string>& link) {
    if (!link) return;
    ak::pasteboard::clear();
    ak::pasteboard::set_string(*link);
  });
}

void VelorinMenu::stop() {
  // Unloads the per-user agent by its label and waits for launchctl, ignoring its result, then
  // exits with 0 in every case.
  system::run_and_wait("/bin/launchctl", {"bootout", fmt::format("gui/{}/com.velorin.agent", ::getuid())});
  exit_process(0);
}

}  // namespace velorin::ui
