#include "glib_loop.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "log.hpp"
#include "nice_library.hpp"

namespace rtc::detail {
namespace {

struct Loop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread::id thread_id;
};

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

Loop& loop() {
  static Loop* instance = [] {
    auto* l = new Loop;
    for (const char* domain : {"libnice", "libnice-stun", "GLib", "GLib-GIO", "GLib-GObject"}) {
      g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        route_glib_log, nullptr);
    }
    l->context = g_main_context_new();
    l->loop = g_main_loop_new(l->context, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    std::thread([l, &m, &cv, &started] {
      pthread_setname_np(pthread_self(), "rtc-glib");
      g_main_context_push_thread_default(l->context);
      {
        std::lock_guard lock(m);  // notify under the lock: the waiter owns cv
        l->thread_id = std::this_thread::get_id();
        started = true;
        cv.notify_all();
      }
      g_main_loop_run(l->loop);
    }).detach();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
    return l;
  }();
  return *instance;
}

struct Call {
  const std::function<void()>* fn;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

// Calls travel through our own locked queue rather than as source data, so
// that the hand-over is visible to thread checkers that cannot see into GLib.
std::mutex calls_mutex;
std::deque<Call*> calls;

gboolean run_calls(gpointer) {
  while (true) {
    Call* call;
    {
      std::lock_guard lock(calls_mutex);
      if (calls.empty()) break;
      call = calls.front();
      calls.pop_front();
    }
    (*call->fn)();
    std::lock_guard lock(call->m);  // notify under the lock: the waiter owns call
    call->done = true;
    call->cv.notify_all();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

GMainContext* glib_context() { return loop().context; }

void run_on_glib(const std::function<void()>& fn) {
  Loop& l = loop();
  if (std::this_thread::get_id() == l.thread_id) {
    fn();
    return;
  }
  Call call{&fn};
  {
    std::lock_guard lock(calls_mutex);
    calls.push_back(&call);
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(source, run_calls, nullptr, nullptr);
  g_source_attach(source, l.context);
  g_source_unref(source);
  std::unique_lock lock(call.m);
  call.cv.wait(lock, [&] { return call.done; });
}

}  // namespace rtc::detail
