// How a second start of the program reaches the copy that already runs: the
// running copy listens on a Unix socket beside its instance lock, and a
// second start asks it there to show its window and bring it to the front.
//
// Thread safety: the listener's thread only posts ShowWindow through its
// proxy; ask_running_copy may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "app/shell/events.h"

namespace kestov::desktop {

// How long a second start waits for the running copy's answer.
inline constexpr std::chrono::milliseconds SHOW_REQUEST_TIMEOUT{2000};

// The socket beside the lock file: the same name with ".sock".
std::filesystem::path show_request_path(const std::filesystem::path& lock_file);

// Listens on `socket_path` (a stale file there is replaced: the caller holds
// the instance lock) and posts ShowWindow for each request of a process of
// this same user. Nothing when the socket cannot be made; the program then
// runs without it.
class ShowRequestListener {
 public:
  static std::unique_ptr<ShowRequestListener> start(const std::filesystem::path& socket_path, EventProxy proxy);
  ~ShowRequestListener();
  ShowRequestListener(const ShowRequestListener&) = delete;
  ShowRequestListener& operator=(const ShowRequestListener&) = delete;

 private:
  struct Impl;
  explicit ShowRequestListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Asks the copy listening on `socket_path` to show its window. True once it
// confirmed within `timeout`; false when no copy listens there or it did not
// answer.
bool ask_running_copy(const std::filesystem::path& socket_path,
                      std::chrono::milliseconds timeout = SHOW_REQUEST_TIMEOUT);

}  // namespace kestov::desktop
