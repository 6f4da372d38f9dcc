// Process entry: the --check-permissions form, logging, self-installation from
// an application bundle, settings, the runtime thread and the menu bar.
#include <pthread.h>

#include <cstdio>
#include <thread>

#include "config/config.hpp"
#include "main/runtime.hpp"
#include "platform/executable.hpp"
#include "platform/permissions.hpp"
#include "setup/setup.hpp"
#include "ui/menu.hpp"
#include "ui/ui_state.hpp"
#include "util/exit.hpp"
#include "util/log.hpp"

namespace {

using namespace velorin;

// Everything up to the menu bar; an error here is printed by main.
Result<> start(int argc, char** argv) {
  (void)argc;
  (void)argv;
  log::init();

  auto exe = platform::executable_path();
  if (!exe) return fail("не удалось определить путь к программе");
  if (auto bundle = setup::is_app_bundle(*exe); bundle && !setup::plist_names(*exe)) {
    if (auto r = setup::install_agent(*exe, *bundle); !r) return r;
    exit_process(0);
  }

  config::load_env_file();
  auto cfg = config::load_config();
  if (!cfg) return fail(cfg.error());

  auto ui = ui::make_ui_state(cfg->password, config::require_pin_setting());

  auto rt = app::Runtime::build();
  if (!rt) return fail(rt.error());

  try {
    std::thread runtime([rt = std::move(*rt), cfg = std::move(*cfg), ui]() mutable {
      pthread_setname_np(pthread_self(), "velorin-runtime");
      app::runtime_thread(std::move(rt), std::move(cfg), std::move(ui));
    });
    runtime.detach();
  } catch (const std::system_error& e) {
    return fail("не удалось запустить поток velorin-runtime: {}", e.what());
  }

  ui::run_menu_bar(std::move(ui));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--check-permissions") {
    std::printf("%d %d\n", platform::screen_capture_access() ? 1 : 0, platform::accessibility_trusted() ? 1 : 0);
    return 0;
  }
  auto r = start(argc, argv);
  std::fprintf(stderr, "Error: %s\n", r ? "" : r.error().debug().c_str());
  return 1;
}
