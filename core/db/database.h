// The database file of one host and its connections: one writer that owns the
// schema, and READER_COUNT read-only connections on the same file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/db/connection.h"
#include "core/db/migrate.h"
#include "core/util/result.h"

namespace kestov {

// How long a statement waits for a database lock before "database is locked".
inline constexpr int BUSY_TIMEOUT_MS = 15000;
// Read-only connections in the pool.
inline constexpr std::size_t READER_COUNT = 4;
// The database file's name in the data folder.
inline constexpr const char* DATABASE_FILE_NAME = "kestov.db";

// Opens (creating when missing) the writable connection at `path`, checks the
// file (quick_check, kept for start_check_of), applies the connection settings,
// copies a database that is about to be upgraded into the `backups` folder
// beside it, and migrates the schema. The file and its -wal and -shm
// companions are readable by their owner only.
// Error: the engine's message, or a message saying the pre-upgrade copy could
// not be made (the file is then left as it was).
Result<std::unique_ptr<Db>> open_db(const std::string& path);

// The first line of "PRAGMA quick_check" on `db`: "ok" for an intact file,
// else the first problem the check found. Error: the engine's text when the
// check cannot run at all (a file that is no database, say).
Result<std::string> quick_check(Db& db);

// What open_db's check found in this connection's file when this process
// opened it last: "ok", the first problem found, or "error: {text}" when the
// check could not run; empty when open_db has not opened the file. The host
// reports it in its log and in the health answer.
std::string start_check_of(Db& db);

// One read-only connection on the same file; runs no statement.
Result<std::unique_ptr<Db>> open_read_connection(const std::string& path);

// The connections of one server run. Each connection sits behind its own
// mutex, and a connection is used only by the thread holding that mutex; a
// request holds at most one of them. `next_reader` is a lock-free counter that
// the read path advances once per request.
struct DbPool {
  struct Guarded {
    std::mutex mu;
    std::unique_ptr<Db> db;
  };
  Guarded writer;
  std::array<Guarded, READER_COUNT> readers;
  std::atomic<uint64_t> next_reader{0};

  // Opens the writer (with migration), then the readers.
  static Result<std::unique_ptr<DbPool>> open(const std::string& path);
  // Lets the readers share the writer's Db::SharedValues (open does this).
  void share_values();
};

}  // namespace kestov
