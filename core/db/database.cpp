#include "core/db/database.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "core/db/private_files.h"

#include "core/db/query.h"
#include "core/db/wal_writes.h"
#include "core/util/ids_clock.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;

constexpr const char* WRITER_SETTINGS =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF; "
    "PRAGMA temp_store=MEMORY; PRAGMA cache_size=-32000;";
// Reads map the file instead of copying each page through the small page cache.
constexpr const char* MAP_FILE = "PRAGMA mmap_size=268435456;";
// A reader sorts and collects in memory as the writer does (ORDER BY, DISTINCT,
// the bound lists of IN): with the default, each such step of a large report
// spills to a temporary file once the small cache is full.
constexpr const char* READER_SETTINGS = "PRAGMA temp_store=MEMORY; PRAGMA cache_size=-32000;";
constexpr const char* HAS_PRODUCTS_TABLE =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='products'";
constexpr const char* COPY_INTO = "VACUUM INTO ?1";
constexpr const char* QUICK_CHECK = "PRAGMA quick_check";

constexpr int WRITER_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
constexpr int READER_FLAGS = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;


// Copies the database into backups/ beside it before an upgrade changes it.
// A copy of the same second from an earlier attempt is kept, and this one gets
// a numbered name beside it.
Status copy_before_upgrade(Db& db, const fs::path& db_path) {
  if (!db_path.has_parent_path()) return Error{"no folder beside the database file"};
  fs::path dir = db_path.parent_path() / "backups";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string base = "kestov-" + local_time_text("%Y%m%d-%H%M%S") + "-before-upgrade-v" + std::to_string(SCHEMA_VERSION);
  fs::path target = dir / (base + ".db");
  for (int n = 2; fs::exists(target, ec) && n < 100; ++n) target = dir / (base + "-" + std::to_string(n) + ".db");
  auto r = sql_execute(db, COPY_INTO, {target.string()});
  if (!r) return std::move(r).take_error();
  return {};
}

// The start checks of the files opened in this process, by the engine's full
// path of the file.
struct StartChecks {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> by_file;
};
StartChecks& start_checks() {
  static StartChecks checks;
  return checks;
}

std::string file_of(Db& db) {
  const char* name = sqlite3_db_filename(db.handle(), "main");
  return name == nullptr ? std::string() : std::string(name);
}

// The database file and the companions the engine makes beside it.
void keep_private(const fs::path& p) {
  if (!fs::exists(p)) (void)make_private_file(p);  // the engine gives its companions the file's mode
  for (const char* suffix : {"", "-wal", "-shm"}) restrict_to_owner(p.string() + suffix);
}

}  // namespace

Result<std::string> quick_check(Db& db) {
  auto stmt = db.prepare_cached(QUICK_CHECK);
  if (!stmt) return std::move(stmt).take_error();
  const int rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_ROW) return db.last_error();
  const unsigned char* text = sqlite3_column_text(stmt->get(), 0);
  return text == nullptr ? std::string("error") : std::string(reinterpret_cast<const char*>(text));
}

std::string start_check_of(Db& db) {
  const std::string file = file_of(db);
  StartChecks& checks = start_checks();
  std::lock_guard lock(checks.mu);
  auto it = checks.by_file.find(file);
  return it == checks.by_file.end() ? std::string() : it->second;
}

Result<std::unique_ptr<Db>> open_db(const std::string& path) {
  fs::path p(path);
  if (p.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);  // the open below reports what failed
  }
  keep_private(p);
  // The writer commits with a sync each time: its WAL writes may be gathered.
  auto opened = Db::open(path, WRITER_FLAGS, WAL_GATHERING_LAYER);
  if (!opened) return opened;
  std::unique_ptr<Db> db = std::move(*opened);
  sqlite3_busy_timeout(db->handle(), BUSY_TIMEOUT_MS);

  // Damage is looked for before anything writes to the file; a damaged file is
  // still opened (the health answer and the log say so), so its data can be
  // read and saved.
  {
    auto checked = quick_check(*db);
    std::string found = checked ? *checked : "error: " + checked.error();
    StartChecks& checks = start_checks();
    std::lock_guard lock(checks.mu);
    checks.by_file[file_of(*db)] = std::move(found);
  }

  // Decide on the pre-upgrade copy before anything writes to the file, so a
  // database that cannot be copied is left exactly as it was.
  auto version = sql_query_scalar(*db, "PRAGMA user_version");
  auto products = sql_query_scalar(*db, HAS_PRODUCTS_TABLE);
  bool needs_copy = (!version || *version < SCHEMA_VERSION) && products && *products > 0;
  if (needs_copy) {
    if (auto st = copy_before_upgrade(*db, p); !st) {
      return Error{"تعذر حفظ نسخة من قاعدة البيانات قبل ترقيتها، ولم يتم تعديل الملف: " + st.error()};
    }
  }

  if (auto st = db->exec(WRITER_SETTINGS); !st) return std::move(st).take_error();
  // The reports that run on the writer (store details, the uncounted report)
  // read the whole general stock.
  (void)db->exec(MAP_FILE);
  if (auto st = migrate_schema(*db); !st) return std::move(st).take_error();
  return db;
}

Result<std::unique_ptr<Db>> open_read_connection(const std::string& path) {
  auto opened = Db::open(path, READER_FLAGS);
  if (!opened) return opened;
  sqlite3_busy_timeout((*opened)->handle(), BUSY_TIMEOUT_MS);
  // A reader does not map the file: the engine unmaps it whenever the reader
  // finds that another connection has committed, so that every page the next
  // read touches faults in again (several times the cost of copying it in).
  (void)(*opened)->exec(READER_SETTINGS);
  return opened;
}

Result<std::unique_ptr<DbPool>> DbPool::open(const std::string& path) {
  auto pool = std::make_unique<DbPool>();
  auto writer = open_db(path);
  if (!writer) return std::move(writer).take_error();
  pool->writer.db = std::move(*writer);
  for (auto& r : pool->readers) {
    auto reader = open_read_connection(path);
    if (!reader) return std::move(reader).take_error();
    r.db = std::move(*reader);
  }
  pool->share_values();
  return pool;
}

void DbPool::share_values() {
  for (auto& r : readers) {
    if (r.db && writer.db) r.db->share_values_of(*writer.db);
  }
}

}  // namespace kestov
