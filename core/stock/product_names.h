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

// Columns a lines statement joins after each line's own: those of the card
// whose code is the line's product_code as it is held (LEFT JOIN products p
// ON p.code = product_code), in this order: p.code, p.name_en, p.name,
// p.cost_price, p.selling_price, p.unit_price.
inline constexpr std::size_t LINE_CARD_COLUMNS = 6;

// The same completion on lines read with their cards joined, which then
// loses the card columns: each line ends as product_prices_for_cells would
// leave it. A line whose code the join may not have found as the completion
// looks it up (a code that is not a plain trimmed text) has its card read
// apart. Err: the database's text, or the lines lack a column; the lines are
// then left in any state.
Status product_prices_for_joined_cells(Db& db, CellRows& lines);

// The positions of those columns; none when one is missing or any two columns
// share a name.
std::optional<LineFields> line_fields(const CellRows& lines);

}  // namespace kestov
