#pragma once
// The layer's logging hook. Every line carries a target under "rtc"
// ("rtc::ice", "rtc::dtls", "rtc::sctp", ...); libnice's and GLib's own
// messages are routed here too, under "rtc::ice".
#include <functional>
#include <string_view>

namespace rtc {

enum class LogLevel { Debug, Info, Warn, Error };

// Called from any of the layer's threads, possibly concurrently; must not
// block and must not call back into the layer.
using LogHandler = std::function<void(LogLevel, std::string_view target, std::string_view message)>;

// Replaces the handler. An empty handler restores the default, which writes
// warnings and errors to stderr and drops the rest. Thread-safe.
void set_log_handler(LogHandler handler);

}  // namespace rtc
