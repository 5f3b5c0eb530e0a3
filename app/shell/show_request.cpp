/*
 * Passes a second start on to the copy that already runs, by one short exchange over a Unix stream
 * socket. The listener's thread waits on the listening socket and on a stop pipe at once; a peer
 * of the same user that sends the exact request gets ShowWindow posted and then the answer. The
 * destructor wakes the thread through the pipe, joins it, and only then closes the descriptors and
 * removes the socket file. The asking side runs the same exchange from the other end with the same
 * helpers.
 */
#include "app/shell/show_request.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace kestov::desktop {

namespace fs = std::filesystem;

namespace {

// Both ends compare whole strings, so the running copy and the second start must agree on these
// exact bytes.
constexpr std::string_view REQUEST = "show\n";
constexpr std::string_view ANSWER = "ok\n";
// A request is a few bytes; a peer that sends nothing in this time is dropped.
constexpr int REQUEST_READ_MS = 1000;

bool address_of(const fs::path& path, sockaddr_un* out) {
  std::memset(out, 0, sizeof *out);
  out->sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The size must stay below sun_path, 108 bytes on Linux, so that at least one zero from the
  // memset ends the path.
  if (s.empty() || s.size() >= sizeof out->sun_path) return false;
  std::memcpy(out->sun_path, s.data(), s.size());
  return true;
}

// Reads up to `n` bytes within `ms`; the bytes read.
std::string read_some(int fd, size_t n, int ms) {
  std::string got;
  char buf[16];
  // A stream may deliver "sh" and "ow\n" separately. Timeout, error and end of stream all leave a
  // short result, which then fails the caller's comparison.
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) break;
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

bool same_user(int fd) {
  // The kernel records these credentials when the peer connects; the peer does not send them
  // itself.
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

fs::path show_request_path(const fs::path& lock_file) {
  fs::path p = lock_file;
  p.replace_extension(".sock");
  return p;
}

struct ShowRequestListener::Impl {
  int fd = -1;
  int stop_pipe[2] = {-1, -1};
  fs::path path;
  std::thread thread;
};

ShowRequestListener::ShowRequestListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ShowRequestListener::~ShowRequestListener() {
  if (impl_->stop_pipe[1] >= 0) (void)::write(impl_->stop_pipe[1], "x", 1);
  // Joining before the closes keeps the thread from polling a descriptor number that was already
  // closed or reused.
  if (impl_->thread.joinable()) impl_->thread.join();
  for (int fd : {impl_->fd, impl_->stop_pipe[0], impl_->stop_pipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ec;
  fs::remove(impl_->path, ec);
}

std::unique_ptr<ShowRequestListener> ShowRequestListener::start(const fs::path& socket_path, EventProxy proxy) {
  sockaddr_un addr{};
  if (!address_of(socket_path, &addr)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->path = socket_path;
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return nullptr;
  std::error_code ec;
  // bind fails on an existing file even when nobody listens on it.
  fs::remove(socket_path, ec);
  int bound = ::bind(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Only this user may connect (each peer is checked too); the folder is the
  // user's own as well.
  if (bound == 0) ::chmod(socket_path.c_str(), 0600);
  if (bound != 0 || ::listen(impl->fd, 4) != 0 || ::pipe2(impl->stop_pipe, O_CLOEXEC) != 0) {
    ::close(impl->fd);
    return nullptr;
  }
  int listen_fd = impl->fd, stop_fd = impl->stop_pipe[0];
  impl->thread = std::thread([listen_fd, stop_fd, proxy = std::move(proxy)] {
    for (;;) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is tested before accept, so shutdown does not wait for another peer.
      if (p[1].revents) return;
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (same_user(c) && read_some(c, REQUEST.size(), REQUEST_READ_MS) == REQUEST) {
        // Posting comes before the answer, so "ok" tells the asker that the event is already
        // posted.
        post(proxy, ev::ShowWindow{});
        (void)::send(c, ANSWER.data(), ANSWER.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  });
  return std::unique_ptr<ShowRequestListener>(new ShowRequestListener(std::move(impl)));
}

bool ask_running_copy(const fs::path& socket_path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  if (!address_of(socket_path, &addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // MSG_NOSIGNAL turns a peer that closed early into a failed send instead of a SIGPIPE that ends
  // the process.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(REQUEST.size()) &&
            read_some(fd, ANSWER.size(), static_cast<int>(timeout.count())) == ANSWER;
  ::close(fd);
  return ok;
}

}  // namespace kestov::desktop
