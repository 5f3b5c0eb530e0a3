#include "server/backup/restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "core/db/database.h"
#include "core/db/private_files.h"
#include "core/db/query.h"
#include "core/util/text.h"
#include "server/backup/backups.h"

namespace kestov {

namespace fs = std::filesystem;

namespace {

constexpr const char* NO_SUCH_FILE = "الملف غير موجود";
constexpr const char* NOT_DATABASE = "هذا الملف ليس قاعدة بيانات صالحة";
constexpr const char* NOT_OURS = "هذا الملف ليس نسخة احتياطية من برنامج KESTOV";
constexpr const char* OLD_PROGRAM =
    "هذا ملف من البرنامج القديم: استخدم أداة النقل kestov-migrate بدلاً من الاستعادة";
constexpr const char* DAMAGED = "ملف النسخة تالف ({})";
constexpr const char* STAGE_FAILED = "تعذر تجهيز الاستعادة: ";
constexpr const char* REPLACE_FAILED = "تعذر استبدال قاعدة البيانات ({}): {}";

constexpr const char* SELECT_TABLE_EXISTS =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1";
constexpr const char* SELECT_PROFILE_NAMES = "SELECT name FROM profiles ORDER BY id";
constexpr const char* SELECT_LATEST_CHANGE =
    "SELECT MAX(x) FROM (SELECT MAX(updated_at) AS x FROM stocktake_entries "
    "UNION ALL SELECT MAX(updated_at) FROM products "
    "UNION ALL SELECT MAX(created_at) FROM invoices "
    "UNION ALL SELECT MAX(created_at) FROM audit_logs)";

// The tables a database of this system always has, checked in this order.
constexpr const char* REQUIRED_TABLES[] = {"products", "stock_stores", "invoices"};

// The counts of a summary: its key and the table counted.
struct CountedTable {
  const char* key;
  const char* sql;
};
constexpr CountedTable COUNTS[] = {
    {"products", "SELECT COUNT(*) FROM products"},
    {"barcodes", "SELECT COUNT(*) FROM product_barcodes"},
    {"stores", "SELECT COUNT(*) FROM stock_stores"},
    {"stock_rows", "SELECT COUNT(*) FROM inventory_records"},
    {"counted_lines", "SELECT COUNT(*) FROM stocktake_entries"},
    {"invoices", "SELECT COUNT(*) FROM invoices"},
};

// Fills the two "{}" of a message template in turn.
std::string fill(std::string_view tmpl, std::string_view a, std::string_view b = {}) {
  std::string out(tmpl);
  for (std::string_view value : {a, b}) {
    auto at = out.find("{}");
    if (at == std::string::npos) break;
    out.replace(at, 2, value);
  }
  return out;
}

int64_t count_or_zero(Db& db, const char* sql) {
  auto n = sql_query_scalar(db, sql);
  return n ? *n : 0;
}

// The first value of the first row when it is text.
std::optional<std::string> first_text(Db& db, const char* sql) {
  auto row = sql_query_one(db, sql);
  if (!row || !row->has_value() || (**row).empty()) return std::nullopt;
  const Json& v = (**row).begin().value();
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Copies the database file and its write-ahead log byte for byte, each through
// a temporary name.
Status copy_files_as_they_stand(const fs::path& db, const fs::path& copy) {
  for (const char* suffix : {"", "-wal"}) {
    const fs::path from = db.string() + suffix;
    const fs::path to = copy.string() + suffix;
    std::error_code ec;
    if (*suffix != '\0' && !fs::exists(from, ec)) continue;
    const fs::path tmp = to.string() + ".tmp";
    if (Status made = make_private_file(tmp, true); !made) return made;
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(tmp, to, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return Error{ec.message()};
    }
  }
  return {};
}

// Opening a file in write-ahead-log mode, even read-only, makes its -wal and
// -shm files beside it, and a reader cannot remove them when it closes. For a
// file that is not ours to change (one picked to restore, the staged copy)
// those the opening made are removed again once it is closed: an -shm, and a
// -wal that holds nothing.
class CompanionsLeftAsFound {
 public:
  explicit CompanionsLeftAsFound(const fs::path& file)
      : wal_(file.string() + "-wal"), shm_(file.string() + "-shm"), had_wal_(exists(wal_)), had_shm_(exists(shm_)) {}
  ~CompanionsLeftAsFound() {
    std::error_code ec;
    if (!had_wal_ && fs::is_regular_file(wal_, ec) && fs::file_size(wal_, ec) == 0 && !ec) fs::remove(wal_, ec);
    if (!had_shm_ && fs::is_regular_file(shm_, ec)) fs::remove(shm_, ec);
  }
  CompanionsLeftAsFound(const CompanionsLeftAsFound&) = delete;
  CompanionsLeftAsFound& operator=(const CompanionsLeftAsFound&) = delete;

 private:
  static bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  }
  fs::path wal_, shm_;
  bool had_wal_, had_shm_;
};

// Rejected staged files and safety copies kept, the newest first: enough to
// look back at the last few, never a folder filling up.
constexpr std::size_t REJECTED_KEEP = 3;
constexpr std::size_t SAFETY_COPIES_KEEP = 10;

// Deletes the oldest files of `dir` whose names start with `prefix` and end
// with `suffix` until `keep` remain; names carry a stamp, so they sort by time.
void keep_newest(const fs::path& dir, std::string_view prefix, std::string_view suffix, std::size_t keep) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix) && it->is_regular_file(ec)) found.push_back(it->path());
  }
  if (found.size() <= keep) return;
  std::sort(found.begin(), found.end());
  for (std::size_t i = 0; i + keep < found.size(); ++i) fs::remove(found[i], ec);
}

std::optional<uintmax_t> file_size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uintmax_t>(st.st_size);
}

}  // namespace

bool table_exists(Db& db, std::string_view table) {
  auto n = sql_query_scalar(db, SELECT_TABLE_EXISTS, {std::string(table)});
  return n && *n > 0;
}

std::vector<std::string> profile_names(Db& db) {
  std::vector<std::string> names;
  auto rows = sql_query_rows(db, SELECT_PROFILE_NAMES);
  if (!rows) return names;
  for (const JsonRow& row : *rows) {
    auto name = row.find("name");
    if (name != row.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

std::string latest_change_time(Db& db) { return first_text(db, SELECT_LATEST_CHANGE).value_or(""); }

Result<Json> inspect_backup_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error{NO_SUCH_FILE};
  // A folder is no database, whatever the engine makes of it at opening.
  if (S_ISDIR(st.st_mode)) return Error{NOT_DATABASE};
  const CompanionsLeftAsFound companions(path);
  auto opened = open_database_read_only(path);
  if (!opened) return Error{NOT_DATABASE};
  Db& db = **opened;

  // A file that is no database at all fails these queries, which reads as
  // missing tables.
  for (const char* table : REQUIRED_TABLES) {
    if (!table_exists(db, table)) return Error{NOT_OURS};
  }
  if (!table_exists(db, "profiles")) return Error{OLD_PROGRAM};
  auto checked = quick_check(db);
  const std::string check = checked ? *checked : "error";
  if (check != "ok") return Error{fill(DAMAGED, check)};

  std::vector<std::string> profiles = profile_names(db);
  std::string last_change = latest_change_time(db);
  const std::string modified = file_modified_text(path).first;

  Json summary = Json::object();
  for (const CountedTable& counted : COUNTS) {
    summary[counted.key] = count_or_zero(db, counted.sql);
    // The profile names stand between the catalogue and the store counts.
    if (std::string_view(counted.key) == "barcodes") summary["profiles"] = profiles;
  }
  summary["last_change"] = last_change;
  summary["modified"] = modified;
  opened->reset();
  auto size = file_size_of(path);
  summary["size_mb"] = size ? size_in_mb(*size) : 0.0;
  return summary;
}

Result<Json> prepare_restore(const fs::path& backup_file, const fs::path& data_dir) {
  auto summary = inspect_backup_file(backup_file);
  if (!summary) return summary;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return Error{ec.message()};
  const CompanionsLeftAsFound companions(backup_file);
  auto source = open_database_read_only(backup_file);
  if (!source) return std::move(source).take_error();

  const fs::path staged = data_dir / RESTORE_PENDING_NAME;
  fs::remove(staged, ec);
  // A failed copy leaves no staged file: half a copy would stop every later
  // server start at its check.
  if (auto copied = copy_database_into((*source)->handle(), staged); !copied) {
    return Error{STAGE_FAILED + copied.error()};
  }
  return summary;
}

Result<std::optional<fs::path>> safety_backup(const fs::path& data_dir, std::string_view tag) {
  const fs::path db = data_dir / DATABASE_FILE_NAME;
  std::error_code ec;
  if (!fs::exists(db, ec)) return std::optional<fs::path>{};
  const fs::path dir = data_dir / "backups";
  if (Status made = make_private_dir(dir); !made) return std::move(made).take_error();
  const std::string name = std::string(BACKUP_PREFIX) + backup_timestamp() + "-" + std::string(tag) + ".db";
  const fs::path copy = dir / name;
  // Through the database library, so changes still in the write-ahead log come
  // along; a file the library cannot copy is saved as it stands.
  if (!save_backup_copy(db, copy)) {
    if (Status raw = copy_files_as_they_stand(db, copy); !raw) return std::move(raw).take_error();
  }
  keep_newest(dir, BACKUP_PREFIX, "-" + std::string(tag) + ".db", SAFETY_COPIES_KEEP);

  if (auto local = local_app_data_backup_dir()) {
    fs::create_directories(*local, ec);
    fs::copy_file(copy, *local / name, fs::copy_options::overwrite_existing, ec);
  }
  return std::optional<fs::path>{copy};
}

Status remove_database_files(const fs::path& data_dir) {
  const std::string base = DATABASE_FILE_NAME;
  for (const std::string& name : {base, base + "-wal", base + "-shm"}) {
    const fs::path file = data_dir / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    // remove_file semantics: a folder in the way is an error, never deleted.
    if (fs::is_directory(fs::symlink_status(file, ec))) {
      ec = std::make_error_code(std::errc::is_a_directory);
    } else {
      fs::remove(file, ec);
    }
    if (ec) return Error{fill(REPLACE_FAILED, name, ec.message())};
  }
  return {};
}

Result<RestoreOutcome> apply_pending_restore(const fs::path& data_dir) {
  const fs::path staged = data_dir / RESTORE_PENDING_NAME;
  std::error_code ec;
  RestoreOutcome outcome;
  if (!fs::exists(staged, ec)) return outcome;
  if (auto checked = inspect_backup_file(staged); !checked) {
    // A staged file that can never pass would stop every start: it goes aside
    // and the host starts on its current database.
    const fs::path aside = data_dir / ("restore_pending-" + backup_timestamp() + "-rejected.db");
    fs::rename(staged, aside, ec);
    if (ec) return Error{checked.error()};
    outcome.set_aside = aside;
    outcome.reason = checked.error();
    keep_newest(data_dir, "restore_pending-", "-rejected.db", REJECTED_KEEP);
    return outcome;
  }
  if (auto safety = safety_backup(data_dir, "before-restore"); !safety) {
    return std::move(safety).take_error();
  }
  if (auto removed = remove_database_files(data_dir); !removed) return std::move(removed).take_error();
  fs::rename(staged, data_dir / DATABASE_FILE_NAME, ec);
  if (ec) return Error{ec.message()};
  outcome.applied = true;
  return outcome;
}

std::string restore_set_aside_notice(const RestoreOutcome& outcome) {
  if (!outcome.set_aside) return "";
  return "لم تتم استعادة النسخة المجهزة لأنها غير صالحة (" + outcome.reason +
         "). تم نقلها إلى " + utf8_lossy(outcome.set_aside->native()) +
         " وتم التشغيل على البيانات الحالية.";
}

Result<std::optional<fs::path>> archive_database(const fs::path& data_dir) {
  auto safety = safety_backup(data_dir, "archived");
  if (!safety) return safety;
  if (auto removed = remove_database_files(data_dir); !removed) return std::move(removed).take_error();
  return safety;
}

}  // namespace kestov
