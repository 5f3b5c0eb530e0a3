// Counters of the committed changes of the tables whose figures are kept for
// every connection across commits (the cards, their barcodes, the general
// stock), and the
// log of the counted lines written (schema CHANGE_MARKS_BATCH). Triggers
// move a table's counter on with each row written, in the writing
// transaction, so that a counter read in the same snapshot as the rows means
// the same rows on every connection: a commit that changed none leaves it,
// and a rolled-back change is never seen.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/db/connection.h"
#include "core/util/result.h"

namespace kestov {

enum class MarkedTable : int64_t {
  products = 1,           // every card written or deleted
  general_stock = 2,      // inventory_records rows of the store GENERAL, before or after the write
  barcodes = 3,           // every product_barcodes row written or deleted
};

// The counter of `table` as the connection's snapshot sees it.
// Err: the database's text.
Result<int64_t> change_mark(Db& db, MarkedTable table);

// Every counter and the ends of the log of written counted lines, as one
// statement sees them.
struct ChangeMarks {
  int64_t products = 0, general_stock = 0;
  int64_t entries_newest = 0;  // the number of the newest line written, 0 when none is logged
  int64_t entries_oldest = 0;  // the oldest number the log still holds
};
Result<ChangeMarks> change_marks(Db& db);

// The counters of what recognising a scanned code and reading its general
// stock depend on, as one statement sees them: equal counters read in two
// snapshots mean those reads give the same rows in both.
struct CardMarks {
  int64_t products = 0, barcodes = 0, general_stock = 0;
  friend bool operator==(const CardMarks&, const CardMarks&) = default;
};
Result<CardMarks> card_marks(Db& db);

// The ids of the counted lines inserted, updated or deleted after the log's
// number `since`, each once. Only complete when `since` + 1 is at least the
// log's oldest number. Err: the database's text.
Result<std::vector<int64_t>> entries_written_since(Db& db, int64_t since);

// The ids of the counted lines written since lines were kept at the log's
// number `kept_at`, when reading those again is worth it: the log still
// holds them all and they are not too many. None: read every line again.
Result<std::optional<std::vector<int64_t>>> entries_to_read_again(Db& db, const ChangeMarks& now, int64_t kept_at);

// Lines kept newest (largest id) first without the lines of `written`,
// joined with `fresh` (the lines of `written` still there, newest first).
// Line: a pointer to a line with its `id`.
template <class Line>
std::vector<Line> merged_lines(const std::vector<Line>& kept, const std::vector<int64_t>& written,
                               std::vector<Line> fresh) {
  const std::unordered_set<int64_t> gone(written.begin(), written.end());
  std::vector<Line> out;
  out.reserve(kept.size() + fresh.size());
  auto next = fresh.begin();
  for (const auto& line : kept) {
    for (; next != fresh.end() && (*next)->id > line->id; ++next) out.push_back(std::move(*next));
    if (!gone.contains(line->id)) out.push_back(line);
  }
  for (; next != fresh.end(); ++next) out.push_back(std::move(*next));
  return out;
}

// A read of several statements in one snapshot: begins a read transaction
// when the connection has none open and ends it on leaving. Values read
// under it may be kept for every connection (may_keep) unless the
// connection's own transaction has written: what it changed may yet be
// rolled back. Not copyable; use on the thread that holds the connection.
class SnapshotRead {
 public:
  explicit SnapshotRead(Db& db);
  ~SnapshotRead();
  SnapshotRead(const SnapshotRead&) = delete;
  SnapshotRead& operator=(const SnapshotRead&) = delete;
  bool may_keep() const { return may_keep_; }

 private:
  Db& db_;
  bool began_ = false;
  bool may_keep_ = false;
};

}  // namespace kestov
