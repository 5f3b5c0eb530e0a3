/*
 * Runs SQL text with positional parameters and hands back JSON rows, flat cells, a row id or a
 * change count, and converts JSON values into parameters. Each call borrows a statement from the
 * connection's cache, checks and binds the parameters, then steps it; a failure on the way drops
 * the rows gathered so far. Reads take one of two loops: one builds a JSON object per row, the
 * other fills a flat cell list that can be written straight out as JSON text. The sql_ functions
 * take their parameters by value, which keeps bound text and blobs alive while the statement runs.
 */
#include "core/db/query.h"
#include "core/db/cells.h"

#include <cmath>
#include <limits>

#include "core/db/sql_text.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// The query test compares this text literally, so change both together.
constexpr const char* EXECUTE_RETURNED_ROWS = "Execute returned results - did you mean to call query?";

// The values are bound in place (SQLITE_STATIC), not copied: every caller
// holds `params` for as long as it holds the statement, whose bindings are
// cleared when it goes back to the cache.
Status bind_all(Db& db, sqlite3_stmt* stmt, std::span<const SqlValue> params) {
  // SQLite reports the highest parameter index, so ?5 used twice still counts as one value.
  // Without this check, a parameter left unbound would silently read as NULL.
  int needed = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(needed) != params.size()) {
    return Error{"Wrong number of parameters passed to query. Got " + std::to_string(params.size()) +
                 ", needed " + std::to_string(needed), ErrorKind::Internal};
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] goes to ?1.
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, SqlNull>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            // An empty vector may have a null data pointer, which SQLite would bind as NULL; a
            // zero-length zeroblob keeps the type blob with length 0.
            return v.empty() ? sqlite3_bind_zeroblob(stmt, idx, 0)
                             : sqlite3_bind_blob64(stmt, idx, v.data(), v.size(), SQLITE_STATIC);
          }
        },
        params[i]);
    if (rc != SQLITE_OK) return db.last_error();
  }
  return {};
}

// The storage class of the value itself decides, not the declared column type, so one column can
// give different JSON types from row to row.
Json cell_to_json(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return Json(static_cast<int64_t>(sqlite3_column_int64(stmt, col)));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt, col);
      // JSON has no infinity: a REAL inserted as 1e999 comes back as null.
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      // Ask for the size only after the text: fetching the text may convert the value to UTF-8,
      // and the size must be that of the converted bytes.
      int n = sqlite3_column_bytes(stmt, col);
      return Json(utf8_lossy(std::string_view(p, static_cast<std::size_t>(n))));
    }
    default:  // NULL and BLOB
      return Json(nullptr);
  }
}

}  // namespace

Result<std::vector<JsonRow>> query_rows_as_json(Db& db, std::string_view sql,
                                                std::span<const SqlValue> params) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::move(stmt).take_error();
  sqlite3_stmt* s = stmt->get();
  int ncol = sqlite3_column_count(s);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(ncol));
  for (int c = 0; c < ncol; ++c) {
    // Copied because SQLite may drop this pointer when the first step re-prepares the statement
    // after a schema change.
    const char* name = sqlite3_column_name(s, c);
    names.emplace_back(name != nullptr ? name : "");
  }
  if (auto st = bind_all(db, s, params); !st) return std::move(st).take_error();

  // With distinct column names a row is built by appending; only a select that
  // repeats a name needs the keyed assignment (first position, last value).
  bool distinct = true;
  for (std::size_t i = 0; i < names.size() && distinct; ++i)
    for (std::size_t j = i + 1; j < names.size(); ++j)
      if (names[i] == names[j]) distinct = false;

  std::vector<JsonRow> rows;
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return db.last_error();
    JsonRow row = Json::object();
    if (distinct) {
      // Appending to the underlying pairs skips the key lookup, so nothing here would catch a
      // repeated name; `distinct` has ruled that out.
      auto& fields = row.get_ref<Json::object_t&>();
      fields.reserve(static_cast<std::size_t>(ncol));
      for (int c = 0; c < ncol; ++c) fields.emplace_back(names[static_cast<std::size_t>(c)], cell_to_json(s, c));
    } else {
      // For SELECT 1 AS a, 3 AS c, 2 AS a the third cell overwrites the first, giving
      // {"a":2,"c":3}.
      for (int c = 0; c < ncol; ++c) row[names[static_cast<std::size_t>(c)]] = cell_to_json(s, c);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Cells are stored row after row with the names kept once: with 3 columns, row 2, column 1 (both
// from 0) is cell 7. Repeated column names stay separate here.
Result<CellRows> sql_query_cells(Db& db, std::string_view sql, std::vector<SqlValue> params) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::move(stmt).take_error();
  sqlite3_stmt* s = stmt->get();
  const int ncol = sqlite3_column_count(s);
  CellRows out;
  out.names.reserve(static_cast<std::size_t>(ncol));
  for (int c = 0; c < ncol; ++c) {
    const char* name = sqlite3_column_name(s, c);
    out.names.emplace_back(name != nullptr ? name : "");
  }
  if (auto st = bind_all(db, s, params); !st) return std::move(st).take_error();
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return db.last_error();
    for (int c = 0; c < ncol; ++c) out.cells.push_back(cell_to_json(s, c));
  }
  return out;
}

// Gives no index both when the name is missing and when it is repeated: for columns a, c, a, "c"
// gives 1 and "a" gives none.
std::optional<std::size_t> CellRows::column(std::string_view name) const {
  std::optional<std::size_t> at;
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (names[c] != name) continue;
    if (at) return std::nullopt;
    at = c;
  }
  return at;
}

// write_cell_row emits every key it is given, so only when this is true does its output have the
// same keys as the rows of query_rows_as_json. Zero or one column counts as distinct.
bool CellRows::distinct_names() const {
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = i + 1; j < names.size(); ++j)
      if (names[i] == names[j]) return false;
  return true;
}

// Quotes and escapes each name once, colon included (qty becomes "qty":), so that writing a row
// only has to append it.
std::vector<std::string> cell_row_keys(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const std::string& name : names) keys.push_back(json_text(Json(name)) + ":");
  return keys;
}

// `row` must point at keys.size() consecutive cells in key order. Punctuation goes directly into
// w.out() and values through w.value, so both must append to the same string.
void write_cell_row(JsonTextWriter& w, const std::vector<std::string>& keys, const Json* row) {
  std::string& out = w.out();
  out.push_back('{');
  for (std::size_t c = 0; c < keys.size(); ++c) {
    if (c > 0) out.push_back(',');
    out.append(keys[c]);
    w.value(row[c]);
  }
  out.push_back('}');
}

void write_cell_rows(JsonTextWriter& w, const CellRows& rows) {
  const std::vector<std::string> keys = cell_row_keys(rows.names);
  std::string& out = w.out();
  out.push_back('[');
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    if (i > 0) out.push_back(',');
    write_cell_row(w, keys, rows.row(i));
  }
  out.push_back(']');
}

Result<std::optional<JsonRow>> query_one_as_json(Db& db, std::string_view sql,
                                                 std::span<const SqlValue> params) {
  auto rows = query_rows_as_json(db, sql, params);
  if (!rows) return std::move(rows).take_error();
  // No row is a success holding an empty optional, so callers can tell it from a failure.
  if (rows->empty()) return std::optional<JsonRow>();
  return std::optional<JsonRow>(std::move(rows->front()));
}

namespace {

// Steps a statement that must not return rows; `changes` receives sqlite3_changes.
Status execute_once(Db& db, std::string_view sql, std::span<const SqlValue> params) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::move(stmt).take_error();
  if (auto st = bind_all(db, stmt->get(), params); !st) return st;
  int rc = sqlite3_step(stmt->get());
  // A single step completes a statement without rows. A SELECT that finds nothing also ends in
  // SQLITE_DONE and passes; only an actual row is refused.
  if (rc == SQLITE_ROW) return Error{EXECUTE_RETURNED_ROWS, ErrorKind::Internal};
  if (rc != SQLITE_DONE) return db.last_error();
  return {};
}

}  // namespace

Result<int64_t> execute_params(Db& db, std::string_view sql, std::span<const SqlValue> params) {
  if (auto st = execute_once(db, sql, params); !st) return std::move(st).take_error();
  // This value belongs to the connection: after an insert with id 40, an UPDATE still returns 40.
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db.handle()));
}

Result<std::vector<JsonRow>> sql_query_rows(Db& db, std::string_view sql,
                                            std::vector<SqlValue> params) {
  return query_rows_as_json(db, sql, params);
}

Result<std::optional<JsonRow>> sql_query_one(Db& db, std::string_view sql,
                                             std::vector<SqlValue> params) {
  return query_one_as_json(db, sql, params);
}

Result<int64_t> sql_query_scalar(Db& db, std::string_view sql, std::vector<SqlValue> params) {
  auto row = query_one_as_json(db, sql, params);
  if (!row) return std::move(row).take_error();
  if (!row->has_value() || (*row)->empty()) return int64_t{0};
  // 2.9 gives 2, -2.9 gives -2, the text '12' gives 12, NULL or 'abc' gives 0, and 1e30 gives
  // INT64_MAX.
  return f64_to_i64_saturating(value_as_f64((*row)->begin().value()));
}

Result<int64_t> sql_execute(Db& db, std::string_view sql, std::vector<SqlValue> params) {
  return execute_params(db, sql, params);
}

Result<int64_t> sql_execute_changes(Db& db, std::string_view sql, std::vector<SqlValue> params) {
  if (auto st = execute_once(db, sql, params); !st) return std::move(st).take_error();
  // SQLite counts rows the statement touched directly, including those updated to the same value,
  // but not changes made by triggers.
  return static_cast<int64_t>(sqlite3_changes64(db.handle()));
}

// Each chunk is a separate statement, so ORDER BY, LIMIT and aggregates apply per chunk: COUNT(*)
// over 12001 values returns three rows, for 5000, 5000 and 2001 values. A value repeated in two
// chunks returns its rows twice.
Result<std::vector<JsonRow>> sql_query_in_list(Db& db, std::string_view sql,
                                               std::vector<SqlValue> leading,
                                               std::vector<SqlValue> values,
                                               std::vector<SqlValue> trailing) {
  std::vector<JsonRow> out;
  if (values.empty()) return out;
  std::vector<SqlValue> params;
  for (std::size_t start = 0; start < values.size(); start += IN_LIST_CHUNK) {
    std::size_t k = std::min(IN_LIST_CHUNK, values.size() - start);
    // Full chunks share the same text and so can reuse the cached statement; a shorter last chunk
    // needs its own.
    const std::string text = sql_expand_in_list(sql, k);

    params.clear();
    // Leading and trailing values are copied because every chunk binds them again; list values are
    // moved, as each belongs to one chunk.
    params.insert(params.end(), leading.begin(), leading.end());
    params.insert(params.end(), std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(start)),
                  std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(start + k)));
    params.insert(params.end(), trailing.begin(), trailing.end());
    auto rows = query_rows_as_json(db, text, params);
    if (!rows) return std::move(rows).take_error();
    out.insert(out.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
  }
  return out;
}

std::string sql_placeholders(std::size_t n) {
  std::string s;
  if (n == 0) return s;
  // n marks and n - 1 commas. The return for 0 must come first, since 2 * 0 - 1 would wrap around
  // to a huge size.
  s.reserve(2 * n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s.push_back(',');
    s.push_back('?');
  }
  return s;
}

// 12.0 becomes the integer 12, while 12.5 and 1e16 stay real. The finite check also keeps NaN and
// infinity away from the integer cast, which is undefined for them.
SqlValue float_to_sql_value(double d) {
  // Whole numbers well inside the exact range of a double are stored as integers.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) return static_cast<int64_t>(d);
  return d;
}

SqlValue json_to_sql_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return SqlNull{};
    case Json::value_t::boolean:
      return int64_t{v.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // Values up to 2^63 - 1 fit exactly; UINT64_MAX goes through double and is bound as the real
      // 18446744073709551616.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
      return float_to_sql_value(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return float_to_sql_value(v.get<double>());
    case Json::value_t::string:
      return v.get<std::string>();
    default:
      return v.dump();
  }
}

}  // namespace kestov
