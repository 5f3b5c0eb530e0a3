// The asynchronous runtime of one server: the listeners' io_context, the
// event loops that serve the connections (one thread each), read threads for read-only API calls, and a blocking pool for
// the rest of the work that may wait on the disk (parsing bodies before a
// write is queued, rendering answers, backup copies, text recognition), so
// that no worker ever waits on the disk. Writes themselves run on the writer
// queue's own thread (core/db/write_queue.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <thread>
#include <utility>

#include "core/db/database.h"
#include "server/http/event_loops.h"

namespace kestov {

// Threads of the blocking pool. Nothing on it waits for the writer, so a few
// suffice: a backup copy or a text recognition can run beside the bodies
// being parsed and the answers being rendered.
inline constexpr std::size_t BLOCKING_THREADS = 4;

struct Runtime {
  // The connections, spread over loops that run on threads of their own.
  // Declared first, so that they go last: an accept still pending on `io`
  // holds a socket of one of them, and work still held in the pools may
  // hand an answer to one.
  http::EventLoops loops;
  // The listeners, the signals and the host's own timers; any number of threads may run it.
  boost::asio::io_context io;
  boost::asio::thread_pool blocking{BLOCKING_THREADS};
  // One read thread per reader connection: a read never waits for a thread
  // that a write or a backup holds, and always finds a reader free.
  boost::asio::thread_pool reads{READER_COUNT};

  // Runs `fn` on the blocking pool.
  template <class Fn>
  void run_blocking(Fn&& fn) {
    boost::asio::post(blocking, std::forward<Fn>(fn));
  }

  // Runs `fn`, which takes one reader, on a read thread.
  template <class Fn>
  void run_read(Fn&& fn) {
    boost::asio::post(reads, std::forward<Fn>(fn));
  }

  // Ends the pools once the work already posted has run, then the event loops.
  void join_pools() {
    blocking.join();
    reads.join();
    loops.stop();
  }
};

}  // namespace kestov
