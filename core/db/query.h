// Query helpers: SQL text plus positional parameters in, rows as JSON objects
// (JsonRow) out. Every failure is the database's error text; nothing throws on
// a database error, and the connection stays usable afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// One bound parameter: null, integer, real, text or blob.
struct SqlNull {};
using SqlBlob = std::vector<unsigned char>;
using SqlValue = std::variant<SqlNull, int64_t, double, std::string, SqlBlob>;

// A result row as a JSON object keyed by column name, in select order. When two
// columns share a name the key stands where the first one did and holds the
// value of the last.
using JsonRow = Json;

// Most list values bound in one statement by sql_query_in_list.
inline constexpr std::size_t IN_LIST_CHUNK = 5000;

// Every row of the statement, in the engine's order.
Result<std::vector<JsonRow>> query_rows_as_json(Db& db, std::string_view sql,
                                                std::span<const SqlValue> params);
// The first row, or none; all rows are read, so callers wanting one row add LIMIT 1.
Result<std::optional<JsonRow>> query_one_as_json(Db& db, std::string_view sql,
                                                 std::span<const SqlValue> params);
// Runs a statement that returns no rows; the result is the connection's
// last-insert rowid (unchanged by UPDATE and DELETE; 0 before any insert).
Result<int64_t> execute_params(Db& db, std::string_view sql, std::span<const SqlValue> params);

Result<std::vector<JsonRow>> sql_query_rows(Db& db, std::string_view sql,
                                            std::vector<SqlValue> params = {});
Result<std::optional<JsonRow>> sql_query_one(Db& db, std::string_view sql,
                                             std::vector<SqlValue> params = {});
// The first column of the first row as a number truncated to int64 (saturating);
// 0 when there is no row or no column.
Result<int64_t> sql_query_scalar(Db& db, std::string_view sql, std::vector<SqlValue> params = {});
// Last-insert rowid after the statement ran (see execute_params).
Result<int64_t> sql_execute(Db& db, std::string_view sql, std::vector<SqlValue> params = {});
// Like sql_execute, but the result is the number of rows the statement changed.
Result<int64_t> sql_execute_changes(Db& db, std::string_view sql,
                                    std::vector<SqlValue> params = {});

// Runs `sql`, whose "{ph}" markers stand for an IN list, once per chunk of at
// most IN_LIST_CHUNK list values, binding leading values, the chunk, then
// trailing values; the rows of all chunks are concatenated in chunk order.
// An empty list runs nothing. The first failing chunk ends the call.
Result<std::vector<JsonRow>> sql_query_in_list(Db& db, std::string_view sql,
                                               std::vector<SqlValue> leading,
                                               std::vector<SqlValue> values,
                                               std::vector<SqlValue> trailing);

// n question marks joined by commas ("?,?,?" for 3; "" for 0).
std::string sql_placeholders(std::size_t n);

// A number as a parameter: an integer when finite, whole and below 9e15 in
// magnitude, otherwise a real.
SqlValue float_to_sql_value(double d);

// A JSON value as a bound parameter: null; booleans as 0/1; integers (a positive
// one beyond int64 goes by the float rule); floats by float_to_sql_value;
// strings as text; arrays and objects as their compact JSON text.
SqlValue json_to_sql_value(const Json& v);
inline SqlValue json_sql_value(const Json& v) { return json_to_sql_value(v); }

}  // namespace kestov
