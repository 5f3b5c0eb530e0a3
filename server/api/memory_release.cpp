#include "server/api/memory_release.h"

#include <malloc.h>

// Found at run time: the host links tcmalloc (the release build), the
// sanitized build runs on the sanitizer's allocator, the rest on glibc's.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace kestov {

std::atomic<std::size_t> LargeRequestMark::count_{0};

void give_back_free_memory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) return MallocExtension_ReleaseFreeMemory();
  if (__sanitizer_purge_allocator != nullptr) return __sanitizer_purge_allocator();
  (void)::malloc_trim(0);
}

LargeRequestMark::LargeRequestMark() { count_.fetch_add(1, std::memory_order_relaxed); }

LargeRequestMark::~LargeRequestMark() {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) give_back_free_memory();
}

std::size_t LargeRequestMark::in_flight() { return count_.load(std::memory_order_relaxed); }

}  // namespace kestov
