#include "server/backup/backups.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/util/ids_clock.h"
#include "core/util/text.h"

namespace kestov {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateFailed = "تعذر إنشاء النسخة الاحتياطية";
constexpr const char* kSaveFailed = "تعذر حفظ النسخة: ";

bool is_valid_utf8(std::string_view text) { return utf8_encode(utf8_decode(text)) == text; }

// The file name of an entry as text, invalid sequences replaced.
std::string name_text(const fs::path& p) { return utf8_encode(utf8_decode(p.filename().native())); }

std::mutex& extra_dir_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<fs::path>& extra_dir_slot() {
  static std::optional<fs::path> dir;
  return dir;
}

// The online copy itself; the destination connection is closed on return.
Status run_online_copy(sqlite3* source, const fs::path& dest) {
  auto target = Db::open(dest.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!target) return std::move(target).take_error();
  sqlite3* to = (*target)->handle();
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", source, "main");
  if (backup == nullptr) return Error{sql_error_text(to)};
  int rc = SQLITE_OK;
  do {
    rc = sqlite3_backup_step(backup, kBackupStepPages);
  } while (rc == SQLITE_OK);
  const int finished = sqlite3_backup_finish(backup);
  // Busy and locked steps leave no error on the connection; I/O and memory
  // failures do, and finish reports them.
  if (finished != SQLITE_OK) return Error{sql_error_text(to)};
  if (rc != SQLITE_DONE) return Error{sqlite3_errstr(rc)};
  // The pages carry the live database's write-ahead-log flag; a copy meant to be
  // carried or inspected is better one self-contained file. Failing here still
  // leaves a complete copy, so it is not an error.
  (void)(*target)->exec("PRAGMA journal_mode=DELETE");
  return {};
}

}  // namespace

Result<std::unique_ptr<Db>> open_database_read_only(const fs::path& path) {
  if (!is_valid_utf8(path.native())) {
    return Error{"invalid path: " + utf8_encode(utf8_decode(path.native()))};
  }
  return Db::open(path.native(), SQLITE_OPEN_READONLY);
}

Status copy_database_into(sqlite3* source, const fs::path& dest) {
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(dest, ec));
  Status copied = run_online_copy(source, dest);
  // A file this copy created is half a database; an earlier file of the same
  // name was protected by the destination's own transaction and stays.
  if (!copied && !existed) fs::remove(dest, ec);
  return copied;
}

std::string backup_timestamp() { return local_time_text("%Y%m%d-%H%M%S"); }

Result<fs::path> create_backup(const fs::path& db_path, const fs::path& data_dir) {
  auto source = open_database_read_only(db_path);
  if (!source) return std::move(source).take_error();
  const std::string name = std::string(kBackupPrefix) + backup_timestamp() + ".db";

  std::optional<fs::path> first;
  for (const fs::path& dir : backup_dirs(data_dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) continue;
    const fs::path dest = dir / name;
    if (!copy_database_into((*source)->handle(), dest)) continue;
    prune_backups(dir, kBackupPrefix, BACKUP_KEEP);
    if (!first) first = dest;
  }
  if (!first) return Error{kCreateFailed};
  return *first;
}

Status save_backup_copy(const fs::path& db_path, const fs::path& dest) {
  auto source = open_database_read_only(db_path);
  if (!source) return std::move(source).take_error();
  std::error_code ec;
  if (dest.has_parent_path()) fs::create_directories(dest.parent_path(), ec);

  fs::path tmp = dest;
  tmp.replace_extension("tmp");
  if (auto copied = copy_database_into((*source)->handle(), tmp); !copied) {
    return Error{kSaveFailed + copied.error()};
  }
  source->reset();

  fs::remove(dest, ec);
  fs::rename(tmp, dest, ec);
  if (ec) return Error{kSaveFailed + ec.message()};
  return {};
}

void prune_backups(const fs::path& dir, const std::string& prefix, std::size_t keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (name_text(it->path()).starts_with(prefix)) found.push_back(it->path());
  }
  if (found.size() <= keep) return;
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  const std::size_t excess = found.size() - keep;
  for (std::size_t i = 0; i < excess; ++i) {
    // Only files go; a folder that happens to carry the prefix still counts.
    if (fs::is_directory(fs::symlink_status(found[i], ec))) continue;
    fs::remove(found[i], ec);
  }
}

std::optional<fs::path> local_app_data_backup_dir() {
  const char* value = std::getenv("LOCALAPPDATA");
  // An empty value names no folder; taken as a path it would be the working folder.
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return fs::path(value) / "KESTOV_Backups";
}

std::vector<BackupFolder> backup_folders(const fs::path& data_dir) {
  std::vector<BackupFolder> folders{{data_dir / "backups", false}};
  if (auto local = local_app_data_backup_dir()) folders.push_back({std::move(*local), false});
  if (auto extra = extra_backup_dir()) folders.push_back({std::move(*extra), true});
  return folders;
}

std::vector<fs::path> backup_dirs(const fs::path& data_dir) {
  std::vector<fs::path> dirs;
  for (BackupFolder& folder : backup_folders(data_dir)) dirs.push_back(std::move(folder.path));
  return dirs;
}

void set_extra_backup_dir(std::optional<fs::path> dir) {
  if (dir && dir->empty()) dir.reset();
  std::lock_guard lock(extra_dir_mutex());
  extra_dir_slot() = std::move(dir);
}

std::optional<fs::path> extra_backup_dir() {
  std::lock_guard lock(extra_dir_mutex());
  return extra_dir_slot();
}

fs::path host_copies_dir(const fs::path& app_data_dir) { return app_data_dir / "host-copies"; }

void backup_thread_main(fs::path db_path, fs::path data_dir) {
  for (;;) {
    try {
      (void)create_backup(db_path, data_dir);
    } catch (...) {
      // Out of memory or the like: this run is lost, the next one tries again.
    }
    std::this_thread::sleep_for(std::chrono::seconds(BACKUP_INTERVAL_SECS));
  }
}

void spawn_backup_thread(fs::path db_path, fs::path data_dir) {
  try {
    std::thread(backup_thread_main, std::move(db_path), std::move(data_dir)).detach();
  } catch (...) {
    std::fputs("failed to spawn thread\n", stderr);
    std::terminate();
  }
}

}  // namespace kestov
