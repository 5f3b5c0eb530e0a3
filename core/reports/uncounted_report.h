// The general stock that no counting store has counted yet.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// The UncountedReport {store, items, categories_summary, stats}: every
// general-stock row, in id order, for which no counted line of any store has
// the same product (same code, or the row's non-empty barcode as the line's
// gtin or barcode), the same batch (exactly; both empty counts as the same)
// and a counted quantity above 0. The store only labels the answer, so every
// store gets the same rows. `category` (empty for none) keeps the rows of that
// item_type. Items show their card's English name, category and missing
// prices. Err: a database failure, unchanged.
Result<Json> uncounted_items_report(ApiContext& ctx, std::string_view store_no, std::string_view category);

// Rows of the general stock whose items are written together, on one thread.
inline constexpr std::size_t UNCOUNTED_ROWS_PER_PIECE = 4096;

// Takes the answer's text piece after piece, in order; never called from two
// threads at once.
using UncountedPieceSink = std::function<void(std::string piece)>;

// The same answer as compact JSON text, byte for byte what its dump (with
// invalid UTF-8 replaced) would be, written item by item and handed to `sink`
// in pieces whose joined text is the answer: the rows are read on the
// caller's thread (one snapshot of the connection) while each piece of
// `rows_per_piece` rows is made into items and written on a few threads of
// its own, and goes to `sink` as soon as it and those before it are written,
// while the rows after it are still being read. Nothing goes to `sink` before
// the first items are written; on a failure after that, what it was given is
// not a whole answer. Err: as above.
Status write_uncounted_items_report(ApiContext& ctx, std::string_view store_no, std::string_view category,
                                   const UncountedPieceSink& sink, std::size_t rows_per_piece = UNCOUNTED_ROWS_PER_PIECE);

// The whole text that write_uncounted_items_report hands on. Err: as above.
Result<std::string> uncounted_items_report_text(ApiContext& ctx, std::string_view store_no, std::string_view category,
                                                std::size_t rows_per_piece = UNCOUNTED_ROWS_PER_PIECE);

}  // namespace kestov
