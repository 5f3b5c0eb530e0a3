// Rows and import lines in the exact shape that a client or the database
// expects: the batch objects of the in-store product search, the product and
// barcode arrays of the catalogue change feed for offline copies, and the
// made-up serial numbers of imported invoice packages. Key names, orders,
// defaults and number forms here are wire and storage formats.
//
// All functions are pure and cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace kestov {

// The product columns sent to offline clients; the position in this list is
// the position in every product array.
inline constexpr std::array<std::string_view, 15> OFFLINE_PRODUCT_COLUMNS = {
    "id",         "code",       "name_en",       "name_ar", "name",     "gtin",     "barcode", "selling_price",
    "cost_price", "unit_price", "scientific_name", "company", "category", "tax_rate", "unit",
};

// One batch object per stocktake line, keys in this order: entry_id (copy of
// id, or null), batch_number (trimmed, upper-cased, "-" when empty),
// expiry_date (copy when truthy, else "-"), counted_qty and system_qty
// (numbers rounded half-even to 4 decimals, 0 when not finite; always
// floats), is_new_batch (integer, truncated and saturated), updated_at (copy
// when truthy, else "").
std::vector<Json> stocktake_entry_json(std::span<const Json> rows);

// One array of 15 items per product row: the row's value under each column of
// OFFLINE_PRODUCT_COLUMNS, null when the row lacks it.
std::vector<Json> product_rows_as_arrays(std::span<const Json> rows);

// One [product_code, barcode, gtin flag] triple per product_barcodes row: the
// flag is 1 exactly when barcode_type reads as "gtin", else 0; a missing code
// or barcode is null.
std::vector<Json> barcode_rows_as_triples(std::span<const Json> rows);

// The serial numbers of packages from+1 .. to of one imported invoice row r
// (counted from 0): "{code}-{batch}-N{r+1:03}_{k:02}", numbers wider than their
// field written in full. Empty when to <= from. The list holds to - from
// texts: the caller bounds the package count it passes.
std::vector<std::string> import_serial_numbers(std::string_view product_code, std::string_view batch,
                                               int64_t row, int64_t from, int64_t to);

}  // namespace kestov
