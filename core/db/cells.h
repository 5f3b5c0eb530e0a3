// Rows of a statement as bare cells, for answers written straight to text
// without a JSON object per row.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/query.h"
#include "core/util/json_text_writer.h"

namespace kestov {

// A statement's column names, then its cells, row after row in select order,
// each as the JsonRow would hold it.
struct CellRows {
  std::vector<std::string> names;
  std::vector<Json> cells;
  std::size_t rows() const { return names.empty() ? 0 : cells.size() / names.size(); }
  Json* row(std::size_t i) { return cells.data() + i * names.size(); }
  const Json* row(std::size_t i) const { return cells.data() + i * names.size(); }
  // Where the column stands; none when no column or more than one has the name.
  std::optional<std::size_t> column(std::string_view name) const;
  // True when no two columns share a name, so that each row reads as its JsonRow.
  bool distinct_names() const;
};
Result<CellRows> sql_query_cells(Db& db, std::string_view sql, std::vector<SqlValue> params = {});

// The column names as written before each value: quoted, then a colon.
std::vector<std::string> cell_row_keys(const std::vector<std::string>& names);
// Appends one row (as many cells as `keys`) as a JSON object, byte for byte
// json_text of its JsonRow.
void write_cell_row(JsonTextWriter& w, const std::vector<std::string>& keys, const Json* row);

// Appends the rows as a JSON array of objects, byte for byte json_text of
// their JsonRows (the names must be distinct).
void write_cell_rows(JsonTextWriter& w, const CellRows& rows);

}  // namespace kestov
