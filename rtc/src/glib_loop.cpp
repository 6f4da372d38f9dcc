#include "glib_loop.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/thread_safety.hpp"
#include "log.hpp"
#include "nice_library.hpp"

namespace rtc::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough that sessions following each other keep one thread.
constexpr std::chrono::milliseconds kGrace{2000};

struct State {
  base::Mutex m;
  unsigned users GUARDED_BY(m) = 0;
  bool running GUARDED_BY(m) = false;      // the thread's loop runs, and keeps running while users > 0
  bool grace_armed GUARDED_BY(m) = false;  // a grace check is attached to the context
  Clock::time_point idle_since GUARDED_BY(m);
  GMainContext* context GUARDED_BY(m) = nullptr;  // the running loop's, while running
  GMainLoop* loop GUARDED_BY(m) = nullptr;
  std::thread thread GUARDED_BY(m);  // the running loop's; detached when it quits
  std::thread::id thread_id GUARDED_BY(m);
};

State& state() {
  // Never destroyed: agents closed by exit handlers still find it.
  static auto* s = new State;
  return *s;
}

void route_glib_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  LogLevel l = LogLevel::Debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    l = LogLevel::Error;
  } else if (level & G_LOG_LEVEL_WARNING) {
    l = LogLevel::Warn;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    l = LogLevel::Info;
  }
  log(l, "rtc::ice", domain ? domain : "glib", ": ", message ? message : "");
}

void route_logs_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* domain : {"libnice", "libnice-stun", "GLib", "GLib-GIO", "GLib-GObject"}) {
      g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        route_glib_log, nullptr);
    }
  });
}

gboolean grace_check(gpointer);

// While running.
void arm_grace(State& s, Clock::duration delay) REQUIRES(s.m) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  GSource* timer = g_timeout_source_new(guint(std::max<decltype(ms)>(ms, 1)));
  g_source_set_callback(timer, grace_check, nullptr, nullptr);
  g_source_attach(timer, s.context);
  g_source_unref(timer);
  s.grace_armed = true;
}

// On the loop thread: the loop quits once it has had no user for the grace.
gboolean grace_check(gpointer) {
  State& s = state();
  base::MutexLock lock(s.m);
  s.grace_armed = false;
  if (s.users > 0) return G_SOURCE_REMOVE;
  const auto idle = Clock::now() - s.idle_since;
  if (idle < kGrace) {
    arm_grace(s, kGrace - idle);
    return G_SOURCE_REMOVE;
  }
  // The thread ends on its own with its own context; a new user starts
  // another thread with another context at once.
  s.running = false;
  g_main_loop_quit(s.loop);
  s.loop = nullptr;
  s.context = nullptr;
  s.thread.detach();
  return G_SOURCE_REMOVE;
}

void thread_main(GMainContext* context, GMainLoop* loop) {
  pthread_setname_np(pthread_self(), "rtc-glib");
  g_main_context_push_thread_default(context);
  g_main_loop_run(loop);
  // No user is left, so nothing of ours is queued; what libnice may still
  // have made ready runs before the context goes.
  for (int i = 0; i < 100 && g_main_context_iteration(context, FALSE); ++i) {
  }
  g_main_context_pop_thread_default(context);
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

struct Call {
  const std::function<void()>* fn;
  base::Mutex m;
  std::condition_variable cv;
  bool done GUARDED_BY(m) = false;
};

// Calls travel through our own locked queue rather than as source data, so
// that the hand-over is visible to thread checkers that cannot see into GLib.
base::Mutex calls_mutex;
std::deque<Call*> calls GUARDED_BY(calls_mutex);

gboolean run_calls(gpointer) {
  while (true) {
    Call* call;
    {
      base::MutexLock lock(calls_mutex);
      if (calls.empty()) break;
      call = calls.front();
      calls.pop_front();
    }
    (*call->fn)();
    base::MutexLock lock(call->m);  // notify under the lock: the waiter owns call
    call->done = true;
    call->cv.notify_all();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

GlibLoopUse::GlibLoopUse() {
  route_logs_once();
  State& s = state();
  base::MutexLock lock(s.m);
  ++s.users;
  if (!s.running) {
    s.context = g_main_context_new();
    s.loop = g_main_loop_new(s.context, FALSE);
    s.running = true;
    s.thread = std::thread(thread_main, s.context, s.loop);
    s.thread_id = s.thread.get_id();
  }
}

GlibLoopUse::~GlibLoopUse() {
  if (!held_) return;
  State& s = state();
  base::MutexLock lock(s.m);
  if (--s.users > 0) return;
  s.idle_since = Clock::now();
  if (!s.grace_armed) arm_grace(s, kGrace);
}

GMainContext* glib_context() {
  State& s = state();
  base::MutexLock lock(s.m);
  return s.context;
}

bool glib_loop_running() {
  State& s = state();
  base::MutexLock lock(s.m);
  return s.running;
}

void run_on_glib(const std::function<void()>& fn) {
  GMainContext* context;
  bool on_loop_thread;
  {
    State& s = state();
    base::MutexLock lock(s.m);
    context = s.context;
    on_loop_thread = std::this_thread::get_id() == s.thread_id;
  }
  if (on_loop_thread) {
    fn();
    return;
  }
  Call call{&fn};
  {
    base::MutexLock lock(calls_mutex);
    calls.push_back(&call);
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(source, run_calls, nullptr, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
  base::MutexLock lock(call.m);
  while (!call.done) lock.wait(call.cv);
}

}  // namespace rtc::detail
