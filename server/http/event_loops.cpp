/*
 * Runs a set of io_contexts, one thread each, and hands out places on them to new connections.
 * Each loop's atomic count rises in pick() and falls when the place is let go, which steers later
 * picks. Both ways of ending finish in join().
 */
#include "server/http/event_loops.h"

#include <algorithm>
#include <cstdint>

namespace kestov::http {

// hardware_concurrency() may return 0 when the count is unknown; the floor of two covers that.
std::size_t default_loop_count() { return std::max(2u, std::thread::hardware_concurrency()); }

EventLoops::EventLoops(std::size_t count, std::size_t share) : share_(std::max<std::size_t>(share, 1)) {
  count = std::max<std::size_t>(count, 1);
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_) loop->thread = std::thread([io = &loop->io] { io->run(); });
}

EventLoops::~EventLoops() { stop(); }

LoopPick EventLoops::pick() {
  // Two connections picked at once may both see room in one loop and take
  // it past its share by one: harmless, so no lock is taken.
  Loop* chosen = nullptr;
  std::size_t fewest = SIZE_MAX;
  for (auto& loop : loops_) {
    const std::size_t held = loop->held.load(std::memory_order_relaxed);
    if (held < share_) {
      chosen = loop.get();
      break;
    }
    if (held < fewest) {
      fewest = held;
      chosen = loop.get();
    }
  }
  chosen->held.fetch_add(1, std::memory_order_relaxed);
  // A shared_ptr built with a deleter runs it even for a null pointer, so the last copy let go
  // lowers the count once.
  return LoopPick{chosen->io,
                  std::shared_ptr<void>(nullptr, [chosen](void*) { chosen->held.fetch_sub(1, std::memory_order_relaxed); })};
}

std::vector<std::size_t> EventLoops::held() const {
  std::vector<std::size_t> counts;
  counts.reserve(loops_.size());
  for (const auto& loop : loops_) counts.push_back(loop->held.load(std::memory_order_relaxed));
  return counts;
}

void EventLoops::stop() {
  for (auto& loop : loops_) loop->io.stop();
  join();
}

void EventLoops::release() {
  for (auto& loop : loops_) {
    // Posted so that the guard is reset on the loop's own thread; run() then returns once no work
    // is left.
    boost::asio::post(loop->io, [loop = loop.get()] { loop->work.reset(); });
  }
  join();
}

// The lock and the joinable() check let stop() and release() overlap or repeat without joining a
// thread twice.
void EventLoops::join() {
  std::lock_guard lock(join_mutex_);
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

}  // namespace kestov::http
