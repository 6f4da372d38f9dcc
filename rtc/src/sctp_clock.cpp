#include "sctp_clock.hpp"

#include <pthread.h>
#include <usrsctp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/thread_safety.hpp"

namespace rtc::detail {

// Defined with the transports: where usrsctp's packets for the DTLS layer go.
int sctp_conn_output(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df);

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// usrsctp's own timer thread ticks every 10 ms as well.
constexpr milliseconds kTick{10};
// Long enough for the timers that free an aborted association's endpoint.
constexpr milliseconds kGrace{3000};

struct State {
  base::Mutex m;
  std::condition_variable wake;  // the process is exiting
  unsigned users GUARDED_BY(m) = 0;
  bool running GUARDED_BY(m) = false;  // the thread is in its loop
  bool exiting GUARDED_BY(m) = false;  // no clock starts any more
  std::thread thread GUARDED_BY(m);
};

State& state() {
  // Never destroyed: transports closed by other exit handlers or static
  // destructors still find it.
  static auto* s = new State;
  return *s;
}

// At exit the clock stops and its thread is joined, whether it is ticking
// for a transport, in its grace, or has already left its loop: nothing of
// ours runs usrsctp's timers while the process tears down.
void stop_at_exit() {
  State& s = state();
  base::MutexLock lock(s.m);
  s.exiting = true;
  s.wake.notify_all();
  if (!s.thread.joinable() || s.thread.get_id() == std::this_thread::get_id()) return;
  std::thread t = std::move(s.thread);
  lock.unlock();
  t.join();
}

void start_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, sctp_conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    std::atexit(stop_at_exit);
  });
}

void run(State& s) {
  pthread_setname_np(pthread_self(), "rtc-sctp-clock");
  auto last = Clock::now();
  std::optional<Clock::time_point> idle_since;
  base::MutexLock lock(s.m);
  for (;;) {
    if (s.exiting) {
      s.running = false;
      return;
    }
    if (s.users > 0) {
      idle_since.reset();
    } else if (!idle_since) {
      idle_since = Clock::now();
    } else if (Clock::now() - *idle_since >= kGrace) {
      s.running = false;
      return;
    }
    const auto tick_at = Clock::now() + kTick;
    while (!s.exiting && lock.wait_until(s.wake, tick_at) != std::cv_status::timeout) {
    }
    if (s.exiting) continue;
    lock.unlock();
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<milliseconds>(now - last);
    last += elapsed;  // the sub-millisecond rest counts towards the next tick
    usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
    lock.lock();
  }
}

}  // namespace

void sctp_clock_acquire() {
  start_library();
  State& s = state();
  base::MutexLock lock(s.m);
  ++s.users;
  if (s.running || s.exiting) return;
  // A thread that has left its loop only returns now; it needs no lock.
  if (s.thread.joinable()) s.thread.join();
  s.running = true;
  s.thread = std::thread([&s] { run(s); });
}

void sctp_clock_release() {
  State& s = state();
  base::MutexLock lock(s.m);
  if (s.users > 0) --s.users;
}

bool sctp_clock_running() {
  State& s = state();
  base::MutexLock lock(s.m);
  return s.running;
}

}  // namespace rtc::detail
