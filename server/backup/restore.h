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
inline constexpr const char* kRestorePendingName = "restore_pending.db";

// Checks that `path` is an intact database of this system, opened read-only
// (the file is never changed), and summarises it as a BackupSummary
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

// Called before the server opens its database. When restore_pending.db exists
// in `data_dir`: checks it, keeps a "before-restore" safety copy of the current
// database, removes kestov.db with its -wal and -shm files and renames the
// staged file into its place. Result: whether a restore was applied.
// Error: the text of the failing step; the staged file then stays, so the next
// start tries again (files already removed are simply skipped).
Result<bool> apply_pending_restore(const std::filesystem::path& data_dir);

// Saves kestov.db of `data_dir` (with changes still in its write-ahead log) as
// backups/kestov-{backup_timestamp}-{tag}.db, and a plain copy of that file in
// KESTOV_Backups under $LOCALAPPDATA when set (failures there are ignored).
// Result: the path in backups, or nothing when there is no kestov.db.
// Error: the system's text when backups cannot be created, or the text of
// save_backup_copy.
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
