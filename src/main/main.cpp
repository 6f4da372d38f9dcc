// Process entry: the --check-permissions form, logging, self-installation from
// an application bundle, settings, the runtime thread and the menu bar.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "config/config.hpp"
#include "main/rtc_log.hpp"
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

// Grows the descriptor table now, while the process has one thread. The
// kernel grows it by doubling (64, 128, 256, ...) when a new descriptor does
// not fit, and in a process with threads every growth waits for an RCU grace
// period first: 12 to 20 ms measured here, during which the worker accepting
// a connection, and any other thread opening a descriptor, stands still. With
// a few hundred viewers that came to three stalls. The table never shrinks;
// 4096 entries take 32 KiB.
void reserve_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const auto room = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 4096));
  const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (base < 0) return;
  if (room > base + 1) {
    const int top = ::fcntl(base, F_DUPFD_CLOEXEC, room - 1);
    if (top >= 0) ::close(top);
  }
  ::close(base);
}

// Everything up to the menu bar; an error here is printed by main.
Result<> start(int argc, char** argv) {
  (void)argc;
  (void)argv;
  reserve_descriptors();  // before any thread starts
  log::init();
  app::route_rtc_log();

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
