// Backups of the host's database: the copies made every hour and on request,
// the folders they live in, pruning, the lists of restorable copies and the
// fresh copy that secondary devices download.
//
// A backup is a plain SQLite database file with the content of the live
// database at the moment of the copy. Every copy is made with SQLite's online
// backup interface from a read-only connection of its own, so the server keeps
// reading and writing meanwhile; no server lock is ever taken.
//
// Thread safety: every function may be called from any thread at once. The
// extra backup folder is process-wide and guarded by its own mutex; nothing
// serialises two backups running at the same moment (two runs in one second
// write the same name, and the later copy replaces the earlier one).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Files starting with this prefix are counted and trimmed in a backup folder.
inline constexpr const char* kBackupPrefix = "kestov-";
// Copies with the prefix kept in each folder after a successful copy.
inline constexpr std::size_t BACKUP_KEEP = 60;
// Pause between two scheduled backups, measured from the end of the previous run.
inline constexpr unsigned BACKUP_INTERVAL_SECS = 3600;
// Pages copied per step of the online backup: small steps keep the source's
// read lock short, and there is no pause between steps.
inline constexpr int kBackupStepPages = 100;
// Most entries list_backup_files returns.
inline constexpr std::size_t BACKUP_LIST_MAX = 40;

// ---- Copies ------------------------------------------------------------------

// Opens `path` read-only on a connection of its own. Error: the database
// library's text (also for a path that is not valid UTF-8 text).
Result<std::unique_ptr<Db>> open_database_read_only(const std::filesystem::path& path);

// Copies the whole database open on `source` into `dest` (created or replaced)
// with the online backup interface, kBackupStepPages pages a step until done.
// A busy or locked source fails the copy at once (no retry). The copy is left
// in rollback-journal mode, so reading it later makes no -wal/-shm files beside
// it. A file left behind by a copy that failed part-way is removed.
// Error: the database library's text.
Status copy_database_into(sqlite3* source, const std::filesystem::path& dest);

// The local time now (wall_clock_now) formatted "%Y%m%d-%H%M%S".
std::string backup_timestamp();

// One copy of the database at `db_path` in every folder of backup_dirs, all
// named "kestov-{backup_timestamp}.db" (the stamp taken once per run); each
// folder that received its copy is then pruned to BACKUP_KEEP. A folder that
// cannot be created or whose copy fails is skipped.
// Result: the path of the first copy written. Error: the library's text when
// the database cannot be opened (no folder is touched), else
// "تعذر إنشاء النسخة الاحتياطية" when no folder received a copy.
Result<std::filesystem::path> create_backup(const std::filesystem::path& db_path,
                                            const std::filesystem::path& data_dir);

// One copy of the database at `db_path` into `dest`, written first to `dest`
// with the extension "tmp" and then renamed over `dest`.
// Error: the library's text when the database cannot be opened;
// "تعذر حفظ النسخة: {}" with the library's text when the copy fails (dest is
// untouched), or with the system's text when the rename fails (dest is then
// already deleted and the copy stays under the temporary name).
Status save_backup_copy(const std::filesystem::path& db_path, const std::filesystem::path& dest);

// Deletes the entries of `dir` whose names start with `prefix`, smallest name
// first, until at most `keep` remain. Other names, and the kind of entry, are
// not looked at; folders among them are counted but never deleted. Never fails:
// an unreadable folder stops it, failed deletes are skipped.
void prune_backups(const std::filesystem::path& dir, const std::string& prefix, std::size_t keep);

// ---- Folders -----------------------------------------------------------------

// The backup folders, computed anew at every call, in this order:
// "backups" under `data_dir` (always); "KESTOV_Backups" under $LOCALAPPDATA
// when that variable is set, not empty and valid UTF-8; the extra backup
// folder when set. The same folder may appear twice.
std::vector<std::filesystem::path> backup_dirs(const std::filesystem::path& data_dir);

// The same folders, each marked when it is the user's extra folder.
struct BackupFolder {
  std::filesystem::path path;
  bool extra = false;
};
std::vector<BackupFolder> backup_folders(const std::filesystem::path& data_dir);

// "KESTOV_Backups" under $LOCALAPPDATA, or nothing when that variable is unset,
// empty or not valid UTF-8.
std::optional<std::filesystem::path> local_app_data_backup_dir();

// The process's copy of the user's extra backup folder; an empty path or
// nothing clears it.
void set_extra_backup_dir(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> extra_backup_dir();

// "host-copies" under the desktop's app data folder: where a secondary device
// keeps the copies it pulls from the host. Not created here.
std::filesystem::path host_copies_dir(const std::filesystem::path& app_data_dir);

// ---- Schedule ------------------------------------------------------------------

// create_backup at once, then again after every BACKUP_INTERVAL_SECS, for ever;
// results are dropped.
[[noreturn]] void backup_thread_main(std::filesystem::path db_path, std::filesystem::path data_dir);

// Starts backup_thread_main on a detached thread of its own and returns at
// once. When the thread cannot be created, writes "failed to spawn thread" to
// standard error and terminates the process.
void spawn_backup_thread(std::filesystem::path db_path, std::filesystem::path data_dir);

// ---- Lists and downloads -------------------------------------------------------

// The names starting with "kestov-" in the "backups" folder under `data_dir`
// (safety copies and ".tmp" leftovers included), greatest name (newest stamp)
// first. Empty when the folder cannot be listed.
std::vector<std::string> list_backup_names(const std::filesystem::path& data_dir);

// Every restorable copy on this computer as BackupListEntry objects
// {path, name, kind, modified, size_mb}: "kestov-*.db" and "*.kestov" files of
// the backup folders (kind "auto", or "extra" for the extra folder) and of
// `host_copies` (kind "host_copy"). A file whose (name, size) was already
// listed from an earlier folder is left out. Newest modification time first
// (unreadable times last, ties in finding order), at most BACKUP_LIST_MAX.
std::vector<Json> list_backup_files(const std::filesystem::path& data_dir,
                                    const std::filesystem::path& host_copies);

// The file's last-write time as local "%Y-%m-%d %H:%M" and as Unix seconds;
// ("", 0) when the file's details cannot be read.
std::pair<std::string, int64_t> file_modified_text(const std::filesystem::path& path);

// Bytes as mebibytes rounded to one decimal, halves away from zero.
double size_in_mb(uintmax_t bytes);

// The bytes of a fresh complete copy of the database at `db_path`, made in a
// working file of the system's temporary folder that is deleted afterwards.
// Error: the text of save_backup_copy, or the system's text when the working
// file cannot be read.
Result<std::string> backup_download_task(const std::filesystem::path& db_path);

// "KESTOV-{host name}-{local %Y%m%d-%H%M}.kestov": the name offered for a
// copy the user carries away.
std::string backup_export_file_name();

}  // namespace kestov
