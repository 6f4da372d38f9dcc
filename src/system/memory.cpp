#include "system/memory.hpp"

#include <malloc.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velorin::system {
namespace {

// Buffers from 256 KiB up (frames, pictures, key frames) get mappings of
// their own; smaller ones come from the arenas.
constexpr int kOwnMappingFrom = 256 * 1024;
// Two arenas: threads that allocate at once rarely wait for each other, and
// freed memory is kept in two places rather than in up to 64.
constexpr int kArenas = 2;
// No per-thread cache: every free goes straight back to its arena.
constexpr const char* kTunables = "glibc.malloc.tcache_count=0";

}  // namespace

void restart_without_thread_caches(char** argv) {
  if (const char* set = std::getenv("GLIBC_TUNABLES")) {
    if (std::strcmp(set, kTunables) == 0) ::unsetenv("GLIBC_TUNABLES");  // ours, read at this start
    return;
  }
  // The program's own path, not /proc/self/exe: the process takes its name
  // (what ps and the activity monitor show) from the file it runs.
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  if (::setenv("GLIBC_TUNABLES", kTunables, 1) != 0) return;
  ::execv(self, argv);
  ::unsetenv("GLIBC_TUNABLES");  // no restart: carry on with the caches
}

void tune_allocator() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kArenas);
}

void return_freed_memory() { ::malloc_trim(0); }

}  // namespace velorin::system
