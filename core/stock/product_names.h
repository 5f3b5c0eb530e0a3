// Names and prices of counted lines from the product cards, filled in memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The lines of store `store_no`, newest first, completed as
// product_prices_for_codes completes them, read with their cards in one
// statement. A non-empty `search` keeps the lines whose code, name, barcode,
// gtin or batch contains its trimmed text (LIKE). Err: the database's text.
Result<std::vector<JsonRow>> store_lines_with_cards(Db& db, const std::string& store_no, std::string_view search);

}  // namespace kestov
