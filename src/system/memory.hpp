#pragma once
// How the process keeps its memory small over months of sessions coming and
// going. Measured with bench/soak_sessions: with glibc's defaults the host
// grew by about 40 MB for each of its first sessions and kept it (683 MB
// after 100), because freed memory stays in the allocator's per-thread
// arenas (up to eight per core) and because glibc raises its threshold for
// giving a large buffer a mapping of its own to the largest buffer freed so
// far, after which every screen frame and encoder picture (a few MB each)
// comes from, and stays in, those arenas.
namespace velorin::system {

// Starts the program afresh (same process, same arguments) with glibc's
// per-thread caches of freed blocks turned off, unless GLIBC_TUNABLES is
// already set; in the restarted program it removes the setting again so
// that programs it starts do not inherit it. glibc reads the setting only
// when a program starts. Measured with bench/soak_sessions: each thread that
// ever ran part of a session kept such a cache, and its blocks, scattered
// over the arenas, kept whole pages from going back to the system: the
// host's own memory grew by 2.4 MB over its first 50 sessions with them and
// by 1.3 MB without, and the send path's cost per frame did not change
// measurably. Call first in main, before any thread exists; if the restart
// fails the program carries on as it is.
void restart_without_thread_caches(char** argv);

// Fixes the threshold above which a buffer gets its own mapping (returned to
// the system when freed) and bounds the number of arenas. Call at start,
// before any thread exists. A setting given in the environment
// (MALLOC_MMAP_THRESHOLD_, MALLOC_ARENA_MAX) is left as it is.
void tune_allocator();

// Hands freed memory at the tops and in the middle of the arenas back to the
// system; for the end of a session, after its buffers are gone. Any thread.
void return_freed_memory();

}  // namespace velorin::system
