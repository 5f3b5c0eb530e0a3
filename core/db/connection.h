// One SQLite connection with its cache of prepared statements.
//
// Not safe for concurrent use: a connection belongs to whoever holds the lock
// around it (see DbPool). Statements are cached by their SQL text, so callers
// pass constant texts and bind every variable part.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/util/result.h"

namespace kestov {

class Db;

// A prepared statement borrowed from a connection's cache. On destruction it is
// reset, its bindings cleared, and handed back to the cache.
class CachedStmt {
 public:
  CachedStmt() = default;
  CachedStmt(CachedStmt&& o) noexcept { *this = std::move(o); }
  CachedStmt& operator=(CachedStmt&& o) noexcept;
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;
  ~CachedStmt();

  sqlite3_stmt* get() const { return stmt_; }

 private:
  friend class Db;
  struct Slot;
  // A statement of the cache's own `slot`, or one of its own (no slot) that
  // is finalized when it is done with.
  CachedStmt(Db* owner, Slot* slot, sqlite3_stmt* stmt) : owner_(owner), slot_(slot), stmt_(stmt) {}
  void release();
  Db* owner_ = nullptr;
  Slot* slot_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One cached statement: its text, and whether it is lent out now.
struct CachedStmt::Slot {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;
};

class Db {
 public:
  // Prepared statements kept per connection: room for every statement of the
  // hot routes (a full scan alone runs two dozen) so that none is parsed twice.
  static constexpr std::size_t STATEMENT_CACHE_SIZE = 128;

  // Opens `path` with the given sqlite3_open_v2 flags, on the named file
  // layer or the engine's default. A path holding a NUL character is refused
  // before the engine sees it. Statements on it may call date_without_time(x)
  // (core/util/date_text.h).
  static Result<std::unique_ptr<Db>> open(const std::string& path, int flags, const char* file_layer = nullptr);

  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* handle() const { return db_; }

  // The statement for `sql`, from the cache when it was prepared before.
  // Error: the engine's message.
  Result<CachedStmt> prepare_cached(std::string_view sql);

  // Runs a batch of statements without results (sqlite3_exec); every call
  // parses the batch again.
  Status exec(const char* sql);

  // Runs one statement without results through the statement cache.
  Status exec_cached(std::string_view sql);

  // Statements parsed on this connection so far (cache misses and exec
  // batches): a hot route in steady state adds none. Safe to read from any thread.
  std::uint64_t prepares() const { return prepares_.load(std::memory_order_relaxed); }

  // The display text of the connection's last error.
  std::string error_text() const;

  // The connection's last error as a failure of its kind (engine_error_kind
  // of the extended result code), with the engine's text for the log. A
  // failure for lack of space on the disk also marks the file write-blocked
  // (SharedValues::write_blocked). Every failure the engine reports leaves
  // the database layer through here or failure_of.
  Error last_error() const;
  // The same for a result code the engine returned without recording it on
  // the connection (a file control, say).
  Error failure_of(int code) const;

  // True once a statement that would change the file was prepared on this
  // connection while it is open read-only, since the last call; clears the mark.
  // A call on a reader that had to write is run again on the writer.
  bool take_write_wanted() { return std::exchange(write_wanted_, false); }

  // Where this connection's view of the data stands: the engine's own count of
  // changes to the file (its commits, other connections' commits it has seen,
  // and pages written into it by a backup, which PRAGMA data_version and the
  // change counts both miss) and its count of changed rows. Taken outside a
  // transaction, an equal mark means nothing has been committed since.
  struct DataMark {
    std::uint64_t file_version = 0;
    std::int64_t changed_rows = 0;
    bool operator==(const DataMark&) const = default;
  };
  // The mark as of now, or nullopt inside an open transaction of a connection
  // that may write (what it has changed may still be rolled back). A read-only
  // connection's transaction only reads: its mark is that of its snapshot.
  // Error: the engine's message.
  Result<std::optional<DataMark>> data_mark();

  // Figures derived from the data, kept between calls under `name`: the value
  // kept with `mark`, or null when none was or the data has moved since. The
  // caller takes the mark before it reads the figures it keeps, so that a
  // commit in between makes them miss next time.
  std::shared_ptr<const void> kept(const std::string& name, const DataMark& mark) const;
  void keep(const std::string& name, const DataMark& mark, std::shared_ptr<const void> value);

  // Values kept once for every connection of one database in this process
  // (the connections of a pool share them: DbPool::open), each under a name.
  // A value carries its own test of whether it still holds; the store only
  // hands it out and replaces it. Safe to use from any thread.
  class SharedValues {
   public:
    std::shared_ptr<const void> get(const std::string& name) const;
    void put(const std::string& name, std::shared_ptr<const void> value);
    // Held by whoever makes the value of `name`, so that one connection makes
    // it while the others go on without.
    std::mutex& making(const std::string& name);
    // Runs `work` on a thread of its own; the store waits for it before it goes.
    void run_aside(std::function<void()> work);

    // True from a statement or commit of any of these connections that failed
    // for lack of space on the disk until the next commit that succeeds: the
    // pages then warn that nothing can be saved.
    bool write_blocked() const { return write_blocked_.load(std::memory_order_acquire); }
    void set_write_blocked(bool blocked) { write_blocked_.store(blocked, std::memory_order_release); }

    SharedValues() = default;
    SharedValues(const SharedValues&) = delete;
    SharedValues& operator=(const SharedValues&) = delete;
    ~SharedValues();

   private:
    mutable std::mutex mu_;
    struct Aside {
      std::thread thread;
      std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Aside> aside_;
    std::unordered_map<std::string, std::shared_ptr<const void>> values_;
    std::unordered_map<std::string, std::unique_ptr<std::mutex>> making_;
    std::atomic<bool> write_blocked_{false};
  };
  SharedValues& shared() const { return *shared_; }
  // From now on this connection shares the values of `other`'s store.
  void share_values_of(const Db& other) { shared_ = other.shared_; }

 private:
  friend class CachedStmt;
  explicit Db(sqlite3* db) : db_(db), read_only_(sqlite3_db_readonly(db, "main") == 1) {}
  void give_back(CachedStmt::Slot* slot);
  void note_statement(sqlite3_stmt* stmt) {
    if (read_only_ && sqlite3_stmt_readonly(stmt) == 0) write_wanted_ = true;
  }

  sqlite3* db_;
  bool read_only_;
  bool write_wanted_ = false;
  // Most recently used first; `index_` finds a slot by its text's hash and
  // views the text kept in the slot. A slot stays in place while it is lent,
  // so a statement taken and given back costs one lookup and no allocation.
  std::list<CachedStmt::Slot> cache_;
  std::unordered_map<std::string_view, std::list<CachedStmt::Slot>::iterator> index_;
  std::atomic<std::uint64_t> prepares_{0};
  struct Kept {
    DataMark mark;
    std::shared_ptr<const void> value;
  };
  std::unordered_map<std::string, Kept> kept_;
  std::shared_ptr<SharedValues> shared_ = std::make_shared<SharedValues>();
};

// The display text of a database error on `db` (the engine's message).
std::string sql_error_text(sqlite3* db);

// The kind of an engine failure with the (extended) result code `code` and
// the engine's `message`: the file, the disk or the schema the statements
// were written for failing them (I/O, a full disk, a damaged file, a lock held
// past the busy wait, a read-only or vanished file, a missing table or
// column) is Unavailable: nothing is wrong with the request, and it can be
// done once the database is back. Any other refusal of the engine (a
// constraint, a value it cannot take) is Internal: the host could not do a
// request it should have. The engine never makes an InvalidArgument.
ErrorKind engine_error_kind(int code, std::string_view message);

// True when `code` (with the OS error `system_errno`) says the disk had no room.
bool is_out_of_space(int code, int system_errno);

}  // namespace kestov
