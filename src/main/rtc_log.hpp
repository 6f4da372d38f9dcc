#pragma once
// The WebRTC layer's lines (libnice's among them) joined to the program's
// log: the same filter and line format, each under the layer's own target
// ("rtc::ice", "rtc::sctp", ...). The logging module stays unaware of the
// WebRTC layer; this is where the two meet.
namespace velorin::app {

// Installs the handler; any thread, once at start-up (again is harmless).
void route_rtc_log();

}  // namespace velorin::app
