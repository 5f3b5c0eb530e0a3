// Checking a backup file and restoring it. A restore is never applied to an
// open database: the chosen copy is checked and staged as restore_pending.db
// in the data folder, and the next server start, before it opens the database,
// checks it again, keeps a safety copy of the current database and swaps the
// staged file in. The state of a restore lives only in the file system.
//
// Every function opens connections of its own and takes no server lock; they
// run on the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// The staged restore's file name in the data folder.
inline constexpr const char* RESTORE_PENDING_NAME = "restore_pending.db";

// Checks that `path` is an intact database of this system, opened read-only
// (the file is never changed, and the -wal and -shm files that opening a
// write-ahead-log file makes beside it are removed again), and summarises it as a BackupSummary
// {products, barcodes, profiles, stores, stock_rows, counted_lines, invoices,
// last_change, modified, size_mb}. Errors, the first failing check deciding:
//   "الملف غير موجود"                                  no such file
//   "هذا الملف ليس قاعدة بيانات صالحة"                  does not open as a database
//   "هذا الملف ليس نسخة احتياطية من برنامج KESTOV"      products, stock_stores or invoices missing
//   "هذا ملف من البرنامج القديم: ..."                   no profiles table (older program)
//   "ملف النسخة تالف ({})"                             quick_check's first line is not "ok"
Result<Json> inspect_backup_file(const std::filesystem::path& path);

// True when the table exists; false when it does not or the query fails.
bool table_exists(Db& db, std::string_view table);
// The profile names in id order; names that are not text are skipped; empty
// when the query fails.
std::vector<std::string> profile_names(Db& db);
// The greatest of the latest counted-line, product, invoice and audit times, as
// stored; empty when there is none or it cannot be read as text.
std::string latest_change_time(Db& db);

// Checks `backup_file` and copies it to restore_pending.db in `data_dir`,
// replacing an earlier staged file. The live database is not touched.
// Result: the file's BackupSummary. Error: the inspection's text, the system's
// text when the data folder cannot be created, the library's text when the
// file cannot be opened, or "تعذر تجهيز الاستعادة: {}" when the copy fails (no
// incomplete staged file is left behind).
Result<Json> prepare_restore(const std::filesystem::path& backup_file,
                             const std::filesystem::path& data_dir);

// What a server start did with a staged restore.
struct RestoreOutcome {
  bool applied = false;
  // Set when the staged file failed its check: it was renamed to this path
  // ("restore_pending-{stamp}-rejected.db" in the data folder; the 3 newest
  // such files are kept) and the start goes on with the current database.
  std::optional<std::filesystem::path> set_aside;
  std::string reason;  // the check's text, when set aside
};

// Called before the server opens its database. When restore_pending.db exists
// in `data_dir`: checks it, keeps a "before-restore" safety copy of the current
// database, removes kestov.db with its -wal and -shm files and renames the
// staged file into its place. A staged file that fails its check is renamed
// aside (RestoreOutcome::set_aside) and nothing else changes.
// Error: the text of the failing step after the check (no safety copy, a file
// that cannot be removed, a failed rename); the staged file then stays, so the
// next start tries again (files already removed are simply skipped).
Result<RestoreOutcome> apply_pending_restore(const std::filesystem::path& data_dir);

// The log line and network notice for a staged file set aside.
std::string restore_set_aside_notice(const RestoreOutcome& outcome);

// Saves kestov.db of `data_dir` (with changes still in its write-ahead log) as
// backups/kestov-{backup_timestamp}-{tag}.db (the 10 newest copies of a tag
// are kept), and a plain copy of that file in
// KESTOV_Backups under $LOCALAPPDATA when set (failures there are ignored).
// When the database cannot be copied through the library (a damaged file),
// the files themselves are copied instead: kestov.db and kestov.db-wal as the
// copy and the copy with "-wal" after its name, so nothing is lost before the
// damaged file is replaced.
// Result: the path in backups, or nothing when there is no kestov.db.
// Error: the system's text when backups cannot be created or the file copy
// fails too.
Result<std::optional<std::filesystem::path>> safety_backup(const std::filesystem::path& data_dir,
                                                           std::string_view tag);

// Deletes kestov.db, kestov.db-wal and kestov.db-shm of `data_dir`, in this
// order, skipping those that do not exist. Error at the first that cannot be
// deleted: "تعذر استبدال قاعدة البيانات ({name}): {system text}".
Status remove_database_files(const std::filesystem::path& data_dir);

// Sets the current database aside so that the next start begins empty: an
// "archived" safety copy, then remove_database_files.
// Result: the safety copy's path, or nothing when there was no database.
Result<std::optional<std::filesystem::path>> archive_database(const std::filesystem::path& data_dir);

}  // namespace kestov
