// The asynchronous runtime of one server: the listeners' io_context, the
// event loops that serve the connections (one thread each), read threads for
// the short read-only API calls and others for the long ones, and a blocking
// pool for the rest of the work that may wait on the disk (parsing bodies
// before a write is queued, rendering answers, backup copies, text
// recognition), so that no worker ever waits on the disk. Writes themselves
// run on the writer queue's own thread (core/db/write_queue.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <thread>
#include <utility>

#include "core/db/database.h"
#include "server/api/throttle.h"
#include "server/http/event_loops.h"

namespace kestov {

// Threads of the blocking pool. Nothing on it waits for the writer, so a few
// suffice: a backup copy or a text recognition can run beside the bodies
// being parsed and the answers being rendered.
inline constexpr std::size_t BLOCKING_THREADS = 4;

// Threads of the long reads (reports, exports, matches, a sheet's lookup):
// one fewer than the readers, which they share but for the one kept for the
// short reads, so the short reads never wait behind them.
inline constexpr std::size_t LONG_READ_THREADS = READER_COUNT - 1;

// Text recognitions at once. Each holds a decoded picture and the engine's
// pages, and takes a core for seconds; a third waits in its queue, holding
// no thread.
inline constexpr std::size_t RECOGNITIONS_AT_ONCE = 2;

// Large bodies parsed at once. A parsed JSON body costs many times its size
// (a few MiB of nested arrays became hundreds of MB), so only a few are held
// at a time; the others wait, holding no thread.
inline constexpr std::size_t LARGE_BODIES_AT_ONCE = 2;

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
  boost::asio::thread_pool long_reads{LONG_READ_THREADS};
  // On the blocking pool, each a few at a time.
  Throttle recognitions{blocking, RECOGNITIONS_AT_ONCE};
  Throttle large_bodies{blocking, LARGE_BODIES_AT_ONCE};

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

  // Runs `fn`, a long read, on a thread of the long reads.
  template <class Fn>
  void run_long_read(Fn&& fn) {
    boost::asio::post(long_reads, std::forward<Fn>(fn));
  }

  // Ends the pools once the work already posted has run, then the event loops.
  void join_pools() {
    blocking.join();
    reads.join();
    long_reads.join();
    loops.stop();
  }
};

}  // namespace kestov
