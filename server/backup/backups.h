// Backups of the host's database: the copies made every hour and on request,
// the folders they live in, pruning, the lists of restorable copies and the
// fresh copy that secondary devices download.
//
// A backup is a plain SQLite database file with the content of the live
// database at the moment of the copy. Every copy is made with SQLite's online
// backup interface from a read-only connection of its own, so the server keeps
// reading and writing meanwhile; no server lock is ever taken. A copy counts
// only once it is whole and has passed quick_check.
//
// Thread safety: every function may be called from any thread at once. The
// extra backup folder is process-wide and guarded by its own mutex; runs of
// create_backup in this process are serialised, and two runs in one second get
// two names.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "server/http/message.h"

namespace kestov {

// Files starting with this prefix share the backup folders: automatic backups,
// safety copies, pre-upgrade copies and temporary files.
inline constexpr const char* BACKUP_PREFIX = "kestov-";
// Automatic backups kept in each folder after a successful copy.
inline constexpr std::size_t BACKUP_KEEP = 60;
// Pause between two scheduled backups, measured from the end of the previous run.
inline constexpr unsigned BACKUP_INTERVAL_SECS = 3600;
// Most entries list_backup_files returns.
inline constexpr std::size_t BACKUP_LIST_MAX = 40;

// ---- Names -------------------------------------------------------------------

// The kinds of copies that pruning keeps to a count, each with its own name
// pattern:
//   Automatic  "kestov-{stamp}.db" or "kestov-{stamp}-{n}.db" (n >= 2, a second
//              run in the same second)
//   HostCopy   "kestov-host-{stamp}-{host name}.db"
// {stamp} is "%Y%m%d-%H%M%S". Safety copies ("-archived", "-before-restore",
// "-before-upgrade-v{}"), temporary files and anything else match neither.
enum class BackupSeries { Automatic, HostCopy };

// Where a name stands in its series: its stamp, then the counter of a second
// run in the same second (1 for none). Nothing when the whole name does not
// match the series' pattern.
struct SeriesPlace {
  std::string stamp;
  unsigned counter = 1;
  auto operator<=>(const SeriesPlace&) const = default;
};
std::optional<SeriesPlace> series_place(std::string_view name, BackupSeries series);

// ---- Copies ------------------------------------------------------------------

// Opens `path` read-only on a connection of its own. Error: the database
// library's text (also for a path that is not valid UTF-8 text).
Result<std::unique_ptr<Db>> open_database_read_only(const std::filesystem::path& path);

// The name a copy is written under until it is whole: `dest` with its
// extension replaced by "tmp" (X.kestov, X.db and X all give X.tmp).
std::filesystem::path temporary_name(const std::filesystem::path& dest);

// Copies the whole database open on `source` into `dest` as one consistent
// state (one step of the online backup, inside one read transaction, so the
// server's writer is never held and a write meanwhile does not restart it).
// The copy is written to temporary_name(dest), readable by its owner only,
// checked with quick_check and renamed over `dest` only when whole and intact;
// otherwise the temporary file is removed and `dest` is untouched. The copy is
// left in rollback-journal mode, so reading it later makes no -wal/-shm files.
// Error: the database library's text, or "ملف النسخة تالف ({})" with the
// check's first line, or the system's text of a failed rename.
Status copy_database_into(sqlite3* source, const std::filesystem::path& dest);

// The local time now (wall_clock_now) formatted "%Y%m%d-%H%M%S".
std::string backup_timestamp();

// One copy of the database at `db_path` in every folder of backup_dirs, all
// under one name "kestov-{backup_timestamp}.db", with "-{n}" after the stamp
// when that name is already taken in one of the folders (a second run in the
// same second). Runs in this process one at a time. Each folder that received
// its copy is then pruned to BACKUP_KEEP automatic backups, never removing the
// copy just written. A folder that cannot be created or whose copy fails is
// skipped.
// Result: the path of the first copy written. Error: the library's text when
// the database cannot be opened (no folder is touched), else
// "تعذر إنشاء النسخة الاحتياطية" when no folder received a copy.
Result<std::filesystem::path> create_backup(const std::filesystem::path& db_path,
                                            const std::filesystem::path& data_dir);

// One copy of the database at `db_path` into `dest` through
// copy_database_into: the copy replaces `dest` by a rename only once it is
// whole, so an older `dest` stays until then.
// Error: the library's text when the database cannot be opened;
// "تعذر حفظ النسخة: {}" with the copy's text when the copy fails (dest is
// untouched).
Status save_backup_copy(const std::filesystem::path& db_path, const std::filesystem::path& dest);

// Where pruning moves the copies stamped more than a day ahead of the clock.
inline constexpr const char* DATED_AHEAD_FOLDER = "dated-ahead";

// Deletes the files of `dir` of the series, the earliest stamp first, until at
// most `keep` remain; `just_written` is never deleted, whatever its stamp.
// Files outside the series are neither counted nor touched. Two kinds of
// series files take no place among the kept: those stamped more than a day
// ahead of the clock (a clock that was once ahead) are moved, never deleted,
// into DATED_AHEAD_FOLDER of `dir`, and dated_ahead_notice says so; damaged
// ones (not a whole database file) are deleted. Never fails: an unreadable
// folder stops it, failed moves and deletes are skipped.
void prune_backups(const std::filesystem::path& dir, BackupSeries series, std::size_t keep,
                   const std::filesystem::path& just_written);

// The Arabic notice of the last copies set aside as dated ahead in this
// process, naming how many and where; empty when none were.
std::string dated_ahead_notice();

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

// create_backup at once, then again after every BACKUP_INTERVAL_SECS until
// `stop` is requested; results are dropped. A copy under way is finished
// before the stop is seen.
void backup_thread_main(std::stop_token stop, std::filesystem::path db_path, std::filesystem::path data_dir);

// The schedule thread of one server run. Destroying it asks the thread to stop
// and waits for it, so a shutdown never cuts a copy in half.
class BackupSchedule {
 public:
  BackupSchedule(std::filesystem::path db_path, std::filesystem::path data_dir);
  void stop();  // asks and waits; safe to call twice

 private:
  std::jthread thread_;
};

// Starts the schedule thread and returns at once. When the thread cannot be
// created, writes "failed to spawn thread" to standard error and terminates
// the process.
std::unique_ptr<BackupSchedule> spawn_backup_thread(std::filesystem::path db_path,
                                                    std::filesystem::path data_dir);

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

// Downloads made and sent at once; each costs a whole copy on disk and keeps a
// connection busy while it is sent.
inline constexpr int MAX_DOWNLOADS_AT_ONCE = 2;

// A place among the downloads running at once, held until the last copy of
// the token is dropped; nothing when MAX_DOWNLOADS_AT_ONCE are running.
std::shared_ptr<void> take_download_slot();

// A fresh complete copy of the database at `db_path` as an open file to send:
// made in a working file of the system's temporary folder (owner only), which
// is removed from the folder at once, so it goes when the answer is sent or
// dropped. `slot` is held until then.
// Error: the text of save_backup_copy, or the system's text when the working
// file cannot be opened.
Result<std::shared_ptr<http::BodyFile>> backup_download_task(const std::filesystem::path& db_path,
                                                             std::shared_ptr<void> slot);

// "KESTOV-{host name}-{local %Y%m%d-%H%M}.kestov": the name offered for a
// copy the user carries away.
std::string backup_export_file_name();

}  // namespace kestov
