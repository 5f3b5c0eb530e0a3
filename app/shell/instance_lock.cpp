/*
 * Derives a lock file's name and place from an app data folder, then holds an exclusive flock on
 * it through an object that owns the descriptor. The path from instance_lock_path goes to
 * InstanceLock::acquire, and from then on the lock lives as long as that descriptor stays open.
 */
#include "app/shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "core/util/text.h"

namespace kestov::desktop {

namespace fs = std::filesystem;

uint64_t instance_hash(std::string_view text) {
  uint64_t h = 0x14650fb0739d0383ULL;
  for (unsigned char b : text) {
    // XOR before multiply is what makes this FNV-1a; swapped, the same folder would get another
    // lock name. The product wraps modulo 2^64.
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string instance_lock_name(const fs::path& app_data_dir) {
  // Bytes that are not UTF-8 are hashed as U+FFFD, as the folder's text reads.
  std::string text = utf8_lossy(app_data_dir.string());
  // 64 bits give at most 16 hex digits, plus the terminator.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(instance_hash(text)));
  return std::string("KESTOV_Desktop_App_") + hex;
}

fs::path instance_lock_path(const fs::path& app_data_dir, const EnvLookup& env) {
  std::string file = instance_lock_name(app_data_dir) + ".lock";
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && fs::path(*runtime).is_absolute())
    return fs::path(*runtime) / file;
  return app_data_dir / file;
}

// The source gives up the descriptor; otherwise its destructor would close it and drop the lock
// under the new owner.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<InstanceLock> InstanceLock::acquire(const fs::path& lock_file, int attempts,
                                                  std::chrono::milliseconds pause) {
  std::error_code ec;
  fs::create_directories(lock_file.parent_path(), ec);
  for (int i = 0; i < attempts; ++i) {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // LOCK_NB fails at once, so waiting happens only in the pause below. Each open has its own
      // flock, so a second acquire in the same process is refused too.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock(fd);
      ::close(fd);
    }
    std::this_thread::sleep_for(pause);
  }
  return std::nullopt;
}

}  // namespace kestov::desktop
