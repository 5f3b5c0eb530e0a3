// A forward reader over the rows of one statement, column by column, for the
// reports that walk a whole table (the general stock, the catalogue codes)
// and would otherwise build and throw away one JSON object per row. Each
// column reads exactly as the JsonRow of sql_query_rows would hold it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/db/connection.h"
#include "core/db/query.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// One column's value as the engine gave it: its storage class and its number
// or text. Read as RowReader reads a column.
struct CellValue {
  int type = SQLITE_NULL;
  int64_t integer = 0;    // SQLITE_INTEGER
  double real = 0;        // SQLITE_FLOAT
  std::string_view bytes;  // SQLITE_TEXT: the engine's bytes

  // Whether json() is null: NULL, a blob, or a float that is not finite.
  bool reads_as_null() const;
  Json json() const;
  std::string text() const;
  double number() const;
};

// Not safe for concurrent use; it borrows the connection, whose lock the
// caller holds for as long as the reader lives.
class RowReader {
 public:
  // Prepares (through the connection's statement cache) and binds.
  // Err: the database's text.
  static Result<RowReader> open(Db& db, std::string_view sql, std::span<const SqlValue> params = {});

  // Steps to the next row: true on a row, false past the last. Err: the database's text.
  Result<bool> next();

  // The column's JsonRow value: an integer, a finite float (else null), a text
  // (invalid UTF-8 replaced), or null for NULL and BLOB.
  Json json(int col) const;
  // value_as_string / value_as_f64 of that value, without making it.
  std::string text(int col) const;
  double number(int col) const;
  // The column's text as the engine holds it, unchanged (empty for NULL);
  // valid until the next step.
  std::string_view raw_text(int col) const;
  // True when the column's value is a text (then `text` is raw_text made valid UTF-8).
  bool holds_text(int col) const;
  // The engine's storage class of the column's value (SQLITE_TEXT, SQLITE_BLOB, ...).
  int type(int col) const;
  // The bytes of a text or blob as the engine holds them, without turning a
  // blob into a text (empty for NULL); valid until the next step.
  std::string_view raw_bytes(int col) const;
  // The column's value as a CellValue; a text's bytes are valid until the next step.
  CellValue cell(int col) const;

 private:
  RowReader(Db& db, CachedStmt stmt) : db_(&db), stmt_(std::move(stmt)) {}
  Db* db_;
  CachedStmt stmt_;
};

}  // namespace kestov
