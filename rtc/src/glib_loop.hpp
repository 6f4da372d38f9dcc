#pragma once
// The one GLib main loop thread of the process, on which every libnice agent
// runs. Started on first use and kept for the life of the process, so the
// thread count does not grow with the number of peer connections.
#include <functional>

typedef struct _GMainContext GMainContext;

namespace rtc::detail {

GMainContext* glib_context();

// Runs fn on the GLib thread and waits for it; runs it in place when called
// on the GLib thread.
void run_on_glib(const std::function<void()>& fn);

}  // namespace rtc::detail
