/*
 * Checks the screen recording and accessibility permissions at start and asks for any that are
 * missing. A detached thread then runs this same executable every two seconds in its
 * --check-permissions form, which prints the two states as "1" or "0", and ends the process with
 * status 0 once either answer differs from the state at start.
 */
#include "main/permissions.hpp"

#include <sstream>
#include <thread>

#include "util/exit.hpp"
#include "platform/executable.hpp"
#include "platform/permissions.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velorin::app {
namespace {
const log::Target logger("velorin");
}

void permission_step() {
  bool screen = platform::screen_capture_access();
  bool accessibility = platform::accessibility_trusted();
  logger.info("разрешения: запись экрана={}, универсальный доступ={}", screen ? "да" : "нет",
              accessibility ? "да" : "нет");
  // With both granted no watcher starts, so a permission withdrawn later is not noticed here.
  if (screen && accessibility) return;
  if (!screen) platform::request_screen_capture_access();
  if (!accessibility) platform::request_accessibility();

  auto exe = platform::executable_path();
  if (!exe) return;
  try {
    std::thread(permission_watcher, *exe, screen, accessibility).detach();
  } catch (const std::system_error& e) {
    logger.warn("не удалось запустить наблюдение за разрешениями: {}", e.what());
  }
}

void permission_watcher(std::filesystem::path exe, bool screen, bool accessibility) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // sleep_for resumes after signals
    auto run = process::run_capture(exe.string(), {"--check-permissions"});
    // A failed run, or output without two words, just waits for the next round.
    if (!run) continue;
    std::istringstream words(text::lossy_utf8(run->out));
    std::string s, a;
    if (!(words >> s >> a)) continue;
    // Any change counts, a grant as well as a withdrawal, since only the states seen at start are
    // compared.
    if ((s == "1") == screen && (a == "1") == accessibility) {
      logger.debug("разрешения не изменились");
      continue;
    }
    logger.info("разрешения изменились — перезапускаюсь");
    exit_process(0);
  }
}

}  // namespace velorin::app
