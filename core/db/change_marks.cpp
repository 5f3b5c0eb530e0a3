/*
 * Reads the change counters and the log of written lines, so that a caller holding figures from an
 * earlier read can tell whether they still stand and which lines to fetch anew. The log's ends
 * from change_marks decide in entries_to_read_again whether the log can answer, and only then are
 * the ids collected. SnapshotRead, held around such reads, keeps marks and rows to one snapshot.
 */
#include "core/db/change_marks.h"

#include "core/db/query.h"

namespace kestov {
namespace {

constexpr const char* MARK_OF = "SELECT n FROM change_marks WHERE id = ?";
constexpr const char* ALL_MARKS =
    "SELECT (SELECT n FROM change_marks WHERE id = 1) AS products, (SELECT n FROM change_marks WHERE id = 2) AS general,"
    " (SELECT COALESCE(MAX(seq), 0) FROM entry_changes) AS newest, (SELECT COALESCE(MIN(seq), 0) FROM entry_changes) AS oldest";
// Ids in the order 1, 3, 2 to match the fields of CardMarks, which is filled by column position;
// reordering one alone would swap two counters unnoticed.
constexpr const char* CARD_MARKS =
    "SELECT (SELECT n FROM change_marks WHERE id = 1), (SELECT n FROM change_marks WHERE id = 3),"
    " (SELECT n FROM change_marks WHERE id = 2)";
constexpr const char* ENTRIES_WRITTEN_SINCE = "SELECT DISTINCT entry_id FROM entry_changes WHERE seq > ?";
constexpr const char* READ_BEGIN = "BEGIN";
constexpr const char* READ_END = "COMMIT";

}  // namespace

Result<int64_t> change_mark(Db& db, MarkedTable table) {
  return sql_query_scalar(db, MARK_OF, {static_cast<int64_t>(table)});
}

Result<ChangeMarks> change_marks(Db& db) {
  auto stmt = db.prepare_cached(ALL_MARKS);
  if (!stmt) return std::move(stmt).take_error();
  sqlite3_stmt* s = stmt->get();
  // A SELECT without FROM gives one row even when the tables are empty, so anything else is a
  // failure. A counter row that is absent reads as NULL, hence 0.
  if (sqlite3_step(s) != SQLITE_ROW) return db.last_error();
  return ChangeMarks{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
                     sqlite3_column_int64(s, 3)};
}

Result<CardMarks> card_marks(Db& db) {
  auto stmt = db.prepare_cached(CARD_MARKS);
  if (!stmt) return std::move(stmt).take_error();
  sqlite3_stmt* s = stmt->get();
  if (sqlite3_step(s) != SQLITE_ROW) return db.last_error();
  return CardMarks{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2)};
}

// Past this many lines written since they were kept, all are read again in one go.
constexpr std::size_t READ_AGAIN_AT_MOST = 2000;

Result<std::optional<std::vector<int64_t>>> entries_to_read_again(Db& db, const ChangeMarks& now, int64_t kept_at) {
  using Written = std::optional<std::vector<int64_t>>;
  if (kept_at >= now.entries_newest || now.entries_oldest > kept_at + 1) return Written();
  auto written = entries_written_since(db, kept_at);
  if (!written) return std::move(written).take_error();
  if (written->size() > READ_AGAIN_AT_MOST) return Written();
  return Written(std::move(*written));
}

Result<std::vector<int64_t>> entries_written_since(Db& db, int64_t since) {
  auto stmt = db.prepare_cached(ENTRIES_WRITTEN_SINCE);
  if (!stmt) return std::move(stmt).take_error();
  sqlite3_stmt* s = stmt->get();
  if (sqlite3_bind_int64(s, 1, since) != SQLITE_OK) return db.last_error();
  std::vector<int64_t> ids;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    // A failure midway drops the ids gathered so far, as a partial list would pass for a complete
    // one.
    if (rc != SQLITE_ROW) return db.last_error();
    ids.push_back(sqlite3_column_int64(s, 0));
  }
  return ids;
}

SnapshotRead::SnapshotRead(Db& db) : db_(db) {
  if (sqlite3_get_autocommit(db.handle()) != 0) {
    // A plain BEGIN is deferred: the snapshot is fixed by the first read after it, not here. If it
    // fails, reads still run but may_keep stays false.
    began_ = db.exec_cached(READ_BEGIN).ok();
    may_keep_ = began_;
  } else {
    // The transaction is the caller's, so began_ stays false and the destructor leaves it open.
    may_keep_ = sqlite3_txn_state(db.handle(), "main") != SQLITE_TXN_WRITE;
  }
}

SnapshotRead::~SnapshotRead() {
  if (began_) (void)db_.exec_cached(READ_END);
}

}  // namespace kestov
