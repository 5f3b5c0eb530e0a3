// Giving the memory of large requests back to the system. A large body's
// parse and the work on it leave hundreds of megabytes free but kept by the
// allocator, which would keep the host that large for good.
//
// Safe to call from any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace kestov {

// Bodies this large and larger count as large requests.
inline constexpr std::size_t LARGE_REQUEST_BYTES = std::size_t{1} << 20;

// Hands the allocator's free memory back to the system: tcmalloc's release
// when the program runs on it, the sanitizer's purge in a sanitized build,
// glibc's trim otherwise.
void give_back_free_memory();

// Held while one large request is worked on; the last one to end gives the
// free memory back.
class LargeRequestMark {
 public:
  LargeRequestMark();
  ~LargeRequestMark();
  LargeRequestMark(const LargeRequestMark&) = delete;
  LargeRequestMark& operator=(const LargeRequestMark&) = delete;

  // Large requests being worked on now.
  static std::size_t in_flight();

 private:
  static std::atomic<std::size_t> count_;
};

}  // namespace kestov
