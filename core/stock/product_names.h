// Names and prices of counted lines from the product cards, filled in memory.
#pragma once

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

}  // namespace kestov
