// The event loops that serve the host's connections: one io_context per
// thread, each run by a thread of its own, so that a connection's reads, its
// handlers' answers and its writes all stay on one thread and no lock or
// queue is shared by every connection.
//
// Connections fill the loops in order: a loop takes new ones until it holds
// its share, and only then does the next loop take any. A loop with several
// busy connections finds work waiting each time it looks, where a loop per
// handful of connections sleeps between requests and every request must wake
// it, which costs more than serving it. Once every loop holds its share, the
// loop holding fewest takes the next.
//
// pick() may be called from any thread. stop() and release() from any thread
// but a loop's own.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestov::http {

// One loop per core (at least two), as many as the workers of a web server
// sized for the machine.
std::size_t default_loop_count();

// The connections a loop takes before the next loop is given any.
inline constexpr std::size_t LOOP_SHARE = 16;

// A loop for a new connection, and its place there: the loop counts the
// connection until the last copy of `place` is let go.
struct LoopPick {
  boost::asio::io_context& io;
  std::shared_ptr<void> place;
};

class EventLoops {
 public:
  // Starts `count` loops (at least one), each on its own thread, kept
  // running while they have no work until stop() or release().
  explicit EventLoops(std::size_t count = default_loop_count(), std::size_t share = LOOP_SHARE);
  // Stops, as stop() does.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  // The loop for the next connection (see above).
  LoopPick pick();
  // The connections each loop holds now, in loop order.
  std::vector<std::size_t> held() const;

  // Stops every loop at once (work still queued is dropped when the loops
  // are destroyed) and waits for their threads. Idempotent.
  void stop();
  // Lets every loop run out of work, then waits for their threads: returns
  // once nothing is left to run (a connection still open keeps it waiting).
  void release();

 private:
  struct Loop {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        boost::asio::make_work_guard(io)};
    std::thread thread;
    std::atomic<std::size_t> held{0};  // connections placed here and not yet let go
  };
  void join();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t share_;
  std::mutex join_mutex_;
};

}  // namespace kestov::http
