// Guards of the data folder at a host start: one host per folder, and no new
// empty database where an earlier one has gone missing.
#pragma once

#include <filesystem>
#include <memory>

#include "core/util/result.h"

namespace kestov {

// The lock file's name in the data folder.
inline constexpr const char* DATA_FOLDER_LOCK_NAME = "kestov.lock";

// An exclusive lock on a data folder, held while the object lives: a second
// host on the same folder (another process, or another start in this one)
// cannot take it. The descriptor is closed on exec, so programs the host
// starts do not inherit the lock.
class DataFolderLock {
 public:
  // Error: "مجلد البيانات مستخدم الآن من تشغيل آخر للبرنامج ..." when another
  // host holds the folder, or the system's text when the lock file cannot be
  // opened.
  static Result<std::unique_ptr<DataFolderLock>> take(const std::filesystem::path& data_dir);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// Refuses a start that would make a new empty database in a folder that
// already had one: when kestov.db is missing or empty (no bytes, or no table)
// while the folder shows an earlier life (host_id.txt, ca.key or ca.crt, or a
// file in its backups folder).
// Error: a text for the user naming the newest backup and how to restore it.
Status check_database_not_lost(const std::filesystem::path& data_dir);

}  // namespace kestov
