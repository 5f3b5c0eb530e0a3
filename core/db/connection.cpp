#include "core/db/connection.h"

#include "core/db/wal_writes.h"
#include "core/util/date_text.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>

namespace kestov {
namespace {

// The engine keeps figures of its memory under one lock that every allocation
// of every connection takes; nothing here reads them, and with the writer, the
// readers and the checkpoint at work that lock is the busiest of the process.
// The setting is only taken before the engine starts. Then the layer that
// gathers the writer's WAL writes is registered (wal_writes.h).
void start_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_initialize();
    install_wal_write_gathering();
  });
}

// date_without_time(x) in SQL: the one date rule (core/util/date_text.h) for
// statements that copy or compare dates; a value that is not text comes back as it is.
void sql_date_without_time(sqlite3_context* ctx, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) {
    sqlite3_result_value(ctx, args[0]);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const std::string date = date_without_time(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(args[0]))));
  sqlite3_result_text64(ctx, date.data(), date.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

CachedStmt& CachedStmt::operator=(CachedStmt&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    slot_ = std::exchange(o.slot_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

CachedStmt::~CachedStmt() { release(); }

void CachedStmt::release() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (slot_ != nullptr) {
    owner_->give_back(slot_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
  owner_ = nullptr;
}

std::string sql_error_text(sqlite3* db) {
  if (db == nullptr) return "out of memory";
  const char* msg = sqlite3_errmsg(db);
  return msg != nullptr ? std::string(msg) : std::string(sqlite3_errstr(sqlite3_errcode(db)));
}

ErrorKind engine_error_kind(int code, std::string_view message) {
  switch (code & 0xff) {
    case SQLITE_BUSY:      // still locked once the busy wait ran out
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:  // the file or its folder can no longer be written
    case SQLITE_PERM:
    case SQLITE_PROTOCOL:
    case SQLITE_SCHEMA:
    case SQLITE_NOLFS:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
      return ErrorKind::Unavailable;
    case SQLITE_ERROR:
      // The statements are constant texts: a table, column or index they
      // name that is not there is a schema that is not what this host made.
      if (message.starts_with("no such ") || message.find(" has no column named ") != std::string_view::npos)
        return ErrorKind::Unavailable;
      return ErrorKind::Internal;
    default:
      return ErrorKind::Internal;
  }
}

bool is_out_of_space(int code, int system_errno) {
  return (code & 0xff) == SQLITE_FULL || ((code & 0xff) == SQLITE_IOERR && system_errno == ENOSPC);
}

Error Db::failure_of(int code) const {
  std::string text = (sqlite3_extended_errcode(db_) == code || sqlite3_errcode(db_) == code) ? error_text() : std::string(sqlite3_errstr(code));
  if (is_out_of_space(code, sqlite3_system_errno(db_))) shared_->set_write_blocked(true);
  const ErrorKind kind = engine_error_kind(code, text);
  return Error{std::move(text), kind};
}

Error Db::last_error() const { return failure_of(sqlite3_extended_errcode(db_)); }

Result<std::unique_ptr<Db>> Db::open(const std::string& path, int flags, const char* file_layer) {
  if (path.find('\0') != std::string::npos) {
    return Error{"path contains a NUL character: " + path.substr(0, path.find('\0'))};
  }
  start_engine();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, file_layer);
  if (rc != SQLITE_OK) {
    std::string text = raw != nullptr ? sql_error_text(raw) : std::string(sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    const ErrorKind kind = engine_error_kind(rc, text);
    return Error{std::move(text), kind};
  }
  sqlite3_extended_result_codes(raw, 1);
  (void)sqlite3_create_function_v2(raw, "date_without_time", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                   nullptr, sql_date_without_time, nullptr, nullptr, nullptr);
  return std::unique_ptr<Db>(new Db(raw));
}

Result<std::optional<Db::DataMark>> Db::data_mark() {
  if (sqlite3_get_autocommit(db_) == 0 && !read_only_) return std::optional<DataMark>();
  // A statement opens a read of the file, and with it the engine notices
  // commits made elsewhere since its last read.
  auto stmt = prepare_cached("PRAGMA data_version");
  if (!stmt) return std::move(stmt).take_error();
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return last_error();
  unsigned int version = 0;
  if (const int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version); rc != SQLITE_OK) {
    return failure_of(rc);
  }
  return std::optional<DataMark>(DataMark{version, sqlite3_total_changes64(db_)});
}

std::shared_ptr<const void> Db::kept(const std::string& name, const DataMark& mark) const {
  auto it = kept_.find(name);
  if (it == kept_.end() || !(it->second.mark == mark)) return nullptr;
  return it->second.value;
}

void Db::keep(const std::string& name, const DataMark& mark, std::shared_ptr<const void> value) {
  kept_.insert_or_assign(name, Kept{mark, std::move(value)});
}

std::shared_ptr<const void> Db::SharedValues::get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : it->second;
}

void Db::SharedValues::put(const std::string& name, std::shared_ptr<const void> value) {
  std::lock_guard lock(mu_);
  values_.insert_or_assign(name, std::move(value));
}

std::mutex& Db::SharedValues::making(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& slot = making_[name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

void Db::SharedValues::run_aside(std::function<void()> work) {
  std::vector<Aside> finished;
  {
    std::lock_guard lock(mu_);
    auto ended = std::partition(aside_.begin(), aside_.end(), [](const Aside& a) { return !a.done->load(); });
    std::move(ended, aside_.end(), std::back_inserter(finished));
    aside_.erase(ended, aside_.end());
    auto done = std::make_shared<std::atomic<bool>>(false);
    aside_.push_back(Aside{std::thread([work = std::move(work), done] {
                             work();
                             done->store(true);
                           }),
                           done});
  }
  for (auto& a : finished) a.thread.join();
}

Db::SharedValues::~SharedValues() {
  std::vector<Aside> aside;
  {
    std::lock_guard lock(mu_);
    aside.swap(aside_);
  }
  for (auto& a : aside) a.thread.join();
}

Db::~Db() {
  kept_.clear();
  index_.clear();
  for (auto& slot : cache_) sqlite3_finalize(slot.stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

Result<CachedStmt> Db::prepare_cached(std::string_view sql) {
  auto found = index_.find(sql);
  if (found != index_.end() && !found->second->lent) {
    auto it = found->second;
    it->lent = true;
    cache_.splice(cache_.begin(), cache_, it);
    note_statement(it->stmt);
    return CachedStmt(this, &*it, it->stmt);
  }
  prepares_.fetch_add(1, std::memory_order_relaxed);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    Error failed = last_error();
    sqlite3_finalize(stmt);
    return failed;
  }
  if (stmt == nullptr) {
    // Only white space or a comment: nothing to run.
    return Error{"not an SQL statement", ErrorKind::Internal};
  }
  note_statement(stmt);
  // A nested use of a text already lent prepares its own, which the cache does not keep.
  if (found != index_.end()) return CachedStmt(nullptr, nullptr, stmt);
  cache_.push_front(CachedStmt::Slot{std::string(sql), stmt, true});
  index_.emplace(cache_.front().sql, cache_.begin());
  // The least recently used go first; a lent one stays until it is given back.
  for (auto it = cache_.end(); cache_.size() > STATEMENT_CACHE_SIZE && it != cache_.begin();) {
    --it;
    if (it->lent) continue;
    index_.erase(it->sql);
    sqlite3_finalize(it->stmt);
    it = cache_.erase(it);
  }
  return CachedStmt(this, &cache_.front(), stmt);
}

void Db::give_back(CachedStmt::Slot* slot) { slot->lent = false; }

Status Db::exec_cached(std::string_view sql) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return std::move(stmt).take_error();
  int rc = sqlite3_step(stmt->get());
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return last_error();
  return {};
}

Status Db::exec(const char* sql) {
  prepares_.fetch_add(1, std::memory_order_relaxed);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (read_only_ && (rc & 0xff) == SQLITE_READONLY) write_wanted_ = true;
  if (rc != SQLITE_OK) {
    Error failed = failure_of(rc);
    if (err != nullptr) failed.text = err;
    sqlite3_free(err);
    return failed;
  }
  return {};
}

std::string Db::error_text() const { return sql_error_text(db_); }

}  // namespace kestov
