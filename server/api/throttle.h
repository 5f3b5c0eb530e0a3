// Work of one kind run on a pool a few at a time: the rest waits in a queue
// of its own, holding no thread, and each task that ends starts the next
// one waiting (first come, first served).
//
// Safe to call run() from any number of threads at once. The pool must
// outlive the Throttle, and the Throttle every task it holds.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kestov {

class Throttle {
 public:
  Throttle(boost::asio::thread_pool& pool, std::size_t at_once) : pool_(pool), at_once_(at_once) {}
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Runs `task` on the pool at once when fewer than `at_once` of this kind
  // run, else once an earlier one has ended. A task must not throw.
  void run(std::function<void()> task);

  // Tasks running now and waiting now.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  void start(std::function<void()> task);

  boost::asio::thread_pool& pool_;
  const std::size_t at_once_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace kestov
