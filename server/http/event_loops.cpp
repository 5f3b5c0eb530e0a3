#include "server/http/event_loops.h"

#include <algorithm>

namespace kestov::http {

std::size_t default_loop_count() { return std::max(2u, std::thread::hardware_concurrency()); }

EventLoops::EventLoops(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_) loop->thread = std::thread([io = &loop->io] { io->run(); });
}

EventLoops::~EventLoops() { stop(); }

boost::asio::io_context& EventLoops::pick() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io;
}

void EventLoops::stop() {
  for (auto& loop : loops_) loop->io.stop();
  join();
}

void EventLoops::release() {
  for (auto& loop : loops_) {
    boost::asio::post(loop->io, [loop = loop.get()] { loop->work.reset(); });
  }
  join();
}

void EventLoops::join() {
  std::lock_guard lock(join_mutex_);
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

}  // namespace kestov::http
