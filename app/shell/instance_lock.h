// One desktop program per app data folder: an exclusive flock on a lock file
// named after that folder. The kernel drops the lock when the holder ends,
// crashed or not, so a stale lock never blocks a start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/netinfo.h"

namespace kestov::desktop {

// Pause after each failed attempt, the last one included.
inline constexpr std::chrono::milliseconds LOCK_RETRY_PAUSE{250};

// 64-bit FNV-1a over the bytes of `text`, started from 0x14650fb0739d0383.
uint64_t instance_hash(std::string_view text);

// "KESTOV_Desktop_App_{hash}" with instance_hash of the folder path in
// lower-case hexadecimal, without leading zeros.
std::string instance_lock_name(const std::filesystem::path& app_data_dir);

// Where the lock file lives: $XDG_RUNTIME_DIR (a private folder of the user)
// when it is set and absolute, else the app data folder itself.
std::filesystem::path instance_lock_path(const std::filesystem::path& app_data_dir,
                                         const EnvLookup& env = process_env);

// Holds the lock until destroyed. The descriptor is close-on-exec, so a copy
// of the program started by this one does not inherit the lock.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  // Tries `attempts` times, sleeping `pause` after each failure. Nothing when
  // another holder kept the lock (or the file could not be opened) throughout.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& lock_file, int attempts,
                                             std::chrono::milliseconds pause = LOCK_RETRY_PAUSE);

  int fd() const { return fd_; }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kestov::desktop
