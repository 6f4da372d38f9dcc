#pragma once
// The clock of the SCTP library. usrsctp runs without threads of its own
// (no timer thread ticking every 10 ms for ever, no raw-socket receivers);
// its timers are driven by one thread of ours that exists only while an
// SCTP transport does, and for a short grace after the last one has closed,
// so that the timers freeing a closed endpoint still run. Without transports
// the process has no SCTP timer and spends no CPU on one. At process exit
// the clock stops and its thread is joined, also while a transport is still
// open (no timer runs after that). The library's iterator thread stays once
// started; it sleeps until asked for work. Shutting the library down between
// sessions (usrsctp_finish) would end it, but usrsctp 0.9.5 cannot start it
// again: its shutdown leaves the iterator's exit flag set, so after the next
// usrsctp_init no iterator thread runs and work handed to it is never done.
//
// Threads: both functions may be called from any thread, except that
// sctp_clock_release() must not be called by usrsctp's callbacks (they run on
// the clock thread). usrsctp's callbacks (output, receive) run on the clock
// thread for timer work, as they ran on the library's own timer thread.
namespace rtc::detail {

// Starts usrsctp on first use and the clock when it is not running (and the
// process is not exiting).
void sctp_clock_acquire();
// One transport fewer; the clock stops after the grace once none is left.
void sctp_clock_release();
// Whether the clock thread exists (for tests).
bool sctp_clock_running();

}  // namespace rtc::detail
