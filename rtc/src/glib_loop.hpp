#pragma once
// The GLib main loop thread ("rtc-glib") on which every libnice agent runs.
// It exists only while it has users: each ICE agent holds a GlibLoopUse from
// before it is made until its close has finished on the loop (an agent's
// asynchronous close holds one of its own until its callback has run). Once
// the last use is gone the thread lingers for a short grace, then quits its
// loop, runs what is still ready on its context, releases the context and
// ends; the next use starts a new thread with a new context. An idle host
// thus has no GLib thread and no GLib wake-ups.
//
// Threads: everything here may be called from any thread, the loop thread
// included.
#include <functional>

typedef struct _GMainContext GMainContext;

namespace rtc::detail {

// One user of the loop; starts the thread when it is not running.
class GlibLoopUse {
 public:
  GlibLoopUse();
  ~GlibLoopUse();
  GlibLoopUse(GlibLoopUse&& other) noexcept : held_(other.held_) { other.held_ = false; }
  GlibLoopUse& operator=(GlibLoopUse&&) = delete;
  GlibLoopUse(const GlibLoopUse&) = delete;

 private:
  bool held_ = true;
};

// The loop's context. Only while the caller holds a use.
GMainContext* glib_context();

// Runs fn on the GLib thread and waits for it; runs it in place when called
// on the GLib thread. Only while the caller holds a use.
void run_on_glib(const std::function<void()>& fn);

// Whether the loop thread exists (for tests).
bool glib_loop_running();

}  // namespace rtc::detail
