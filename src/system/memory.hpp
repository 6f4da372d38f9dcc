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

// Fixes the threshold above which a buffer gets its own mapping (returned to
// the system when freed) and bounds the number of arenas. Call at start,
// before any thread exists. A setting given in the environment
// (MALLOC_MMAP_THRESHOLD_, MALLOC_ARENA_MAX) is left as it is.
void tune_allocator();

// Hands freed memory at the tops and in the middle of the arenas back to the
// system; for the end of a session, after its buffers are gone. Any thread.
void return_freed_memory();

}  // namespace velorin::system
