#include "core/util/large_text.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kestov {

void reserve_large_text(std::string& text, std::size_t bytes) {
  text.reserve(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (text.capacity() < LARGE_TEXT_BYTES) return;
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = (begin + text.capacity()) & ~(HUGE_PAGE - 1);
  // A refusal (no huge pages here) leaves the ordinary pages, which serve as well.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace kestov
