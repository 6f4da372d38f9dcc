/*
 * Installs a handler that writes each WebRTC-layer line to the program's log under the target the
 * layer passes.
 */
#include "main/rtc_log.hpp"

#include "rtc/log.hpp"
#include "util/log.hpp"

namespace velorin::app {

void route_rtc_log() {
  rtc::set_log_handler([](rtc::LogLevel level, std::string_view target, std::string_view text) {
    // The layer's level indexes this table by position: 0 debug, 1 info, 2 warn, 3 error.
    static constexpr log::Level levels[] = {log::Level::debug, log::Level::info, log::Level::warn, log::Level::error};
    log::Target(target).write(levels[static_cast<int>(level)], text);
  });
}

}  // namespace velorin::app
