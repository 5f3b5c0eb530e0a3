// The asynchronous runtime of one server: worker threads that serve the
// connections, and a blocking pool for database work, text recognition and
// backup copies, so that no worker ever waits on the disk.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <thread>
#include <utility>

namespace kestov {

// Threads of the blocking pool: enough for four readers, the writer, and text
// recognition running beside them (backups run on a thread of their own).
inline constexpr std::size_t kBlockingThreads = 8;

struct Runtime {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking{kBlockingThreads};

  // Runs `fn` on the blocking pool.
  template <class Fn>
  void run_blocking(Fn&& fn) {
    boost::asio::post(blocking, std::forward<Fn>(fn));
  }
};

}  // namespace kestov
