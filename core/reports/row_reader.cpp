/*
 * Runs one prepared statement and hands out its rows a column at a time. Opening checks the
 * parameter count and binds the values, and each step then moves to a row whose columns can be
 * read. The JSON, text and number reads share one path: the engine's value is first captured with
 * its storage class, then converted by the rules of that class. The raw reads skip those
 * conversions and return views into the engine's memory, which the next step invalidates.
 */
#include "core/reports/row_reader.h"

#include <cmath>
#include <type_traits>
#include <variant>

#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// SQLite numbers parameters from 1, so idx is the place in the list plus one. The last branch
// takes the one alternative not tested by name, the blob.
int bind_one(sqlite3_stmt* s, int idx, const SqlValue& value) {
  return std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SqlNull>) {
          return sqlite3_bind_null(s, idx);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(s, idx, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(s, idx, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's
          // parameters may be destroyed while the reader is still in use.
          return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          return sqlite3_bind_blob64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT);
        }
      },
      value);
}

}  // namespace

Result<RowReader> RowReader::open(Db& db, std::string_view sql, std::span<const SqlValue> params) {
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::move(stmt).take_error();
  sqlite3_stmt* s = stmt->get();
  // SQLite reads an unbound parameter as NULL without complaint, so a short list would quietly
  // give wrong rows. The counts must be equal before anything is bound.
  if (static_cast<std::size_t>(sqlite3_bind_parameter_count(s)) != params.size()) {
    return Error{"Wrong number of parameters passed to query. Got " + std::to_string(params.size()) + ", needed " +
                 std::to_string(sqlite3_bind_parameter_count(s)), ErrorKind::Internal};
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (bind_one(s, static_cast<int>(i) + 1, params[i]) != SQLITE_OK) return db.last_error();
  }
  return RowReader(db, std::move(*stmt));
}

// Must be called once before the first column is read, since open only binds. A failed step is an
// error, distinct from the false that marks the end.
Result<bool> RowReader::next() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->last_error();
}

// The conditional binds last: a float is judged by finiteness alone, and any other class is null
// unless it is an integer or text. So 12.5 is not null, while 1e999, stored as infinity, is.
bool CellValue::reads_as_null() const {
  return type == SQLITE_FLOAT ? !std::isfinite(real) : type != SQLITE_INTEGER && type != SQLITE_TEXT;
}

Json CellValue::json() const {
  if (reads_as_null()) return Json(nullptr);
  switch (type) {
    case SQLITE_INTEGER:
      return Json(integer);
    case SQLITE_FLOAT:
      return Json(real);
    default:
      return Json(utf8_lossy(bytes));
  }
}

// Numbers go through json() so that they are spelled as value_as_string spells them. NULL and
// blobs give an empty string.
std::string CellValue::text() const {
  switch (type) {
    case SQLITE_TEXT:
      return utf8_lossy(bytes);
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return value_as_string(json());
    default:
      return std::string();
  }
}

double CellValue::number() const {
  switch (type) {
    case SQLITE_INTEGER:
      return static_cast<double>(integer);
    case SQLITE_FLOAT:
      // An infinite float counts as 0, in line with json() showing it as null.
      return std::isfinite(real) ? real : 0;
    case SQLITE_TEXT:
      return value_as_f64(Json(utf8_lossy(bytes)));
    default:
      return 0;
  }
}

// The storage class is read before the value because SQLite's column reads may convert the value
// in place, after which its reported type is undefined. For NULL and blobs only the type is filled
// in.
CellValue RowReader::cell(int col) const {
  sqlite3_stmt* s = stmt_.get();
  CellValue value;
  value.type = sqlite3_column_type(s, col);
  switch (value.type) {
    case SQLITE_INTEGER:
      value.integer = sqlite3_column_int64(s, col);
      break;
    case SQLITE_FLOAT:
      value.real = sqlite3_column_double(s, col);
      break;
    case SQLITE_TEXT:
      value.bytes = raw_text(col);
      break;
    default:
      break;
  }
  return value;
}

Json RowReader::json(int col) const { return cell(col).json(); }

std::string RowReader::text(int col) const { return cell(col).text(); }

// sqlite3_column_text comes first: it may convert the value, and sqlite3_column_bytes then gives
// the length of that converted text. Called on a number, it returns the number's text form.
std::string_view RowReader::raw_text(int col) const {
  sqlite3_stmt* s = stmt_.get();
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p == nullptr ? std::string_view() : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

bool RowReader::holds_text(int col) const { return type(col) == SQLITE_TEXT; }

// Ask for the type before calling raw_text on a column that may not be text, as the conversion
// there leaves the type undefined.
int RowReader::type(int col) const { return sqlite3_column_type(stmt_.get(), col); }

// SQLite returns a null pointer for a zero-length blob too, so an empty view does not tell it from
// NULL; type() does.
std::string_view RowReader::raw_bytes(int col) const {
  sqlite3_stmt* s = stmt_.get();
  const void* p = sqlite3_column_blob(s, col);
  return p == nullptr ? std::string_view()
                      : std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

double RowReader::number(int col) const { return cell(col).number(); }

}  // namespace kestov
