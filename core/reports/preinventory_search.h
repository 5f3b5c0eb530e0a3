// The catalogue search of the stocktake screen: one page of matching products,
// best matches first, each with what the system recorded on hand before the
// count, store by store; optionally only products with such stock.
#pragma once

#include <cstdint>
#include <string_view>

#include <vector>

#include "core/call/context.h"
#include "core/catalog/product_lookup.h"
#include "core/db/query.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Matching products counted for a typed search: one more than the largest
// count reported as exact.
inline constexpr int64_t PREINVENTORY_COUNT_CAP = LIST_COUNT_CAP;
// Stock rows read by the search over batch numbers.
inline constexpr int BATCH_SEARCH_ROWS = 200;

// The first BATCH_SEARCH_ROWS distinct {product_code, barcode (blank for
// none), batch_number} of the profile's stock rows (general stock and its
// stores) whose batch number, trimmed of spaces and upper-cased (ASCII), is
// LIKE `pattern`; in the order the engine reads the stock rows. Only reads;
// the rows to pick from are kept on the connection while the data stays as it
// was. Err: a database failure.
Result<std::vector<JsonRow>> stock_rows_by_batch(ApiContext& ctx, std::string_view pattern);

// {items, total, limit, offset, bypassed_stock_filter, qr_gtin, qr_batch}.
// Items are product rows with gtin_list, barcode_list, their pre-inventory
// figures (empty when none), matched_batch_numbers when a batch number of
// their stock rows matched the typed text, and matched_qr_batch for a scan.
// A blank query lists the newest products with the exact total; a typed one
// is ranked and counted up to 1001, and also finds products by the batch
// numbers of their stock rows. `stock_only` keeps the products with stock,
// unless the query names a product directly (then bypassed_stock_filter is
// true); with no stock at all and a query that names no product the answer
// is {items: [], total: 0, limit, offset, bypassed_stock_filter: false}.
// Limit and offset are bound as given (a negative limit means no limit).
// Only reads. Err: a database failure, unchanged.
Result<Json> preinventory_search(ApiContext& ctx, std::string_view query, int64_t limit, int64_t offset,
                                 std::string_view mode, bool stock_only);

// True when the trimmed text names a product directly: it (or its
// Arabic-keyboard decoding, in any letter case) is all ASCII digits, or one of
// its cleaned forms is some card's code, barcode or GTIN or an extra barcode.
// Err: a database failure.
Result<bool> query_names_known_code(ApiContext& ctx, std::string_view text);

}  // namespace kestov
