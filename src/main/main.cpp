// Process entry: the --check-permissions form, logging, self-installation from
// an application bundle, settings, the runtime thread and the menu bar.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
#include "system/memory.hpp"
#include "ui/menu.hpp"
#include "ui/ui_state.hpp"
#include "util/exit.hpp"
#include "util/log.hpp"

namespace {

using namespace velorin;

// A login agent starts with a low soft limit of open files (256 on a Mac),
// which a few hundred idle connections would use up. The soft limit goes up
// to the hard one, or to the most the system grants below it (macOS refuses
// more than its per-process maximum, 10240, even under an unlimited hard
// limit).
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  for (rlim_t want : {limit.rlim_max, rlim_t{65536}, rlim_t{10240}, rlim_t{4096}}) {
    if (want > limit.rlim_max || want <= limit.rlim_cur) continue;
    rlimit raised = limit;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
}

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
  raise_descriptor_limit();
  reserve_descriptors();  // before any thread starts
  system::tune_allocator();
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

// A reader that goes away (the terminal closed, the log pipe's other end
// gone) must cost a failed write, not the process: with the default action a
// line written to such a pipe would end the agent by SIGPIPE. Children start
// with default signal handling again (util/process.cpp).
void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  system::restart_without_thread_caches(argv);
  ignore_broken_pipes();
  if (argc > 1 && std::string_view(argv[1]) == "--check-permissions") {
    std::printf("%d %d\n", platform::screen_capture_access() ? 1 : 0, platform::accessibility_trusted() ? 1 : 0);
    return 0;
  }
  auto r = start(argc, argv);
  std::fprintf(stderr, "Error: %s\n", r ? "" : r.error().debug().c_str());
  return 1;
}
