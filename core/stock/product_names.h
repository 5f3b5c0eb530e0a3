// Names and prices of counted lines from the product cards, filled in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/db/cells.h"
#include "core/db/connection.h"
#include "core/db/query.h"
#include "core/util/result.h"

namespace kestov {

// Completes the lines (stocktake_entries rows) in place from the cards of
// their product codes, read with one query per 5000 distinct codes: a card's
// English name always replaces the line's name, its name fills an empty one;
// a missing or zero cost or selling price takes the card's (the selling price
// falls back to unit_price); every truthy batch number becomes its trimmed,
// upper-cased text. Err: the database's text; then no line has changed.
Status product_prices_for_codes(Db& db, std::vector<JsonRow>& lines);

// Positions, among the cells of one line, of the columns the completion reads and changes.
struct LineFields {
  std::size_t product_code = 0, product_name = 0, cost_price = 0, selling_price = 0, batch_number = 0;
};

// The same completion on lines held as cells (every column of stocktake_entries
// rows, sql_query_cells); each line ends as its JsonRow would. Err: as above.
Status product_prices_for_cells(Db& db, CellRows& lines, const LineFields& at);

// The positions of those columns; none when one is missing or any two columns
// share a name.
std::optional<LineFields> line_fields(const CellRows& lines);

}  // namespace kestov
