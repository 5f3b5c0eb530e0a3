// Operations over lists of rows that handlers apply after a query: finding a
// row, summing money, collecting keys into sets and maps, filtering lists of
// row references in place, and reading one value out of an object or a
// spreadsheet row. Fields are read with the JSON conversions, so a quantity
// stored as text and the same quantity stored as a number behave alike, and
// a missing field reads as null. Rows are only read; copies are deep copies.
// None of these operations fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/json.h"
#include "core/util/rows.h"

namespace kestov {

// Store number -> store name, with no order.
using StoreNameMap = std::unordered_map<std::string, Json>;

// The first row whose batch_number, trimmed and upper-cased, equals `batch`
// exactly (the caller trims and upper-cases `batch` the same way); null when
// none does. The pointer refers into `rows`.
const Json* find_row_by_batch_number(std::span<const Json> rows, std::string_view batch);

// The first row whose counted_qty is less than its system_qty; null when none.
const Json* find_row_counted_below_system(std::span<const Json> rows);

// Sum over the rows of counted_qty x cost_price / selling_price; 0 for no rows.
double sum_counted_cost_value(std::span<const Json> rows);
double sum_counted_sale_value(std::span<const Json> rows);

// Adds the text of every row's code to the set (empty codes too).
void collect_code_set(std::span<const Json> rows, TextSet& set);

// Adds one key per row: product_code, U+0000, batch_number (so that A + BC and
// AB + C stay apart).
void collect_code_batch_keys(std::span<const Json> rows, TextSet& set);

// The product-and-batch key that collect_code_batch_keys makes.
std::string code_batch_key(std::string_view product_code, std::string_view batch_number);

// For every row in order, sets map[store_no] to a copy of its store_name
// (null when missing); a later row replaces an earlier one.
void collect_store_names(std::span<const Json> rows, StoreNameMap& map);

// The smallest, in byte order, of `start` and the non-empty first_counted_at
// texts of the rows (YYYY-MM-DD HH:MM:SS, so byte order is time order).
std::string min_first_counted_at(std::span<const Json> rows, std::string start);

// Keeps the rows whose code is empty or not in `existing`, in order.
void retain_rows_new_code(std::vector<const Json*>& rows, const TextSet& existing);

// Keeps the rows that have a code, and the rows without one none of whose
// names (name, name_en, name_ar; each trimmed, empty ones skipped) is in `known`.
void retain_rows_code_or_new_name(std::vector<const Json*>& rows, const TextSet& known);

// A copy of the cell of a spreadsheet row that the column mapping names for
// `field`: the mapping's value read as a number and truncated toward zero is
// the index. Null when the mapping is no object, lacks the field, or the
// index is outside the row.
Json mapped_cell(const Json& mapping, std::span<const Json> cells, std::string_view field);

// A copy of the first item under `list_key` when that is a non-empty array,
// else a copy of the value under `single_key` (null when missing).
Json first_of_list_or_field(const Json& obj, std::string_view list_key, std::string_view single_key);

// A copy of the value under `key`; null when obj is no object or has no such key.
Json get_cloned(const Json& obj, std::string_view key);

}  // namespace kestov
