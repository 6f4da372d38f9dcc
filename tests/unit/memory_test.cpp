// The allocator settings of a long-lived host: a large buffer that is freed
// goes back to the system instead of staying in an arena.
#include "system/memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELORIN_SANITIZER_ALLOCATOR 1
#endif
#endif

constexpr std::size_t kFrame = 4 * 1024 * 1024;  // about one 1080p picture

// Allocates, touches and frees one frame-sized buffer; returns how much of it
// was a mapping of its own while it lived.
std::size_t own_mapping_of_one_frame() {
  const auto before = ::mallinfo2().hblkhd;
  auto* p = static_cast<unsigned char*>(std::malloc(kFrame));
  std::memset(p, 1, kFrame);
  asm volatile("" : : "r"(p) : "memory");  // the compiler may not drop the buffer
  const auto during = ::mallinfo2().hblkhd;
  std::free(p);
  return during - before;
}

TEST(Memory, LargeBuffersKeepTheirOwnMappingsAfterTheFirstIsFreed) {
#ifdef VELORIN_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#endif
  if (std::getenv("MALLOC_MMAP_THRESHOLD_")) GTEST_SKIP() << "the environment sets the threshold";
  velorin::system::tune_allocator();
  // By default glibc would raise its threshold to this size at the first
  // free, and the next frames would come from an arena and stay there.
  for (int i = 0; i < 3; ++i) EXPECT_GE(own_mapping_of_one_frame(), kFrame) << "frame " << i;
  velorin::system::return_freed_memory();
}

}  // namespace
