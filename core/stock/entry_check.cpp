/*
 * Decides whether a stocktake line still lacks values, for one row, five loose values or a list of
 * rows. The list form calls the row form, which calls the value form, so the rule lives in one
 * place.
 */
#include "core/stock/entry_check.h"

#include "core/util/json_value.h"

namespace kestov {

namespace {

// Truthiness alone would accept "0" and "abc", which are non-empty text but read as 0.
bool amount_missing(const Json& v) { return !value_is_truthy(v) || value_as_f64(v) == 0; }

}  // namespace

bool entry_values_incomplete(const Json& cost_price, const Json& selling_price, const Json& batch_number,
                             const Json& expiry_date, const Json& system_qty) {
  return amount_missing(cost_price) || amount_missing(selling_price) || !value_is_truthy(batch_number) ||
         !value_is_truthy(expiry_date) || amount_missing(system_qty);
}

// An absent key is read as null, so it counts as missing.
bool entry_is_incomplete(const Json& row) {
  return entry_values_incomplete(field_or_null(row, "cost_price"), field_or_null(row, "selling_price"),
                                 field_or_null(row, "batch_number"), field_or_null(row, "expiry_date"),
                                 field_or_null(row, "system_qty"));
}

std::vector<std::size_t> incomplete_entry_indices(std::span<const Json> rows) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (entry_is_incomplete(rows[i])) out.push_back(i);
  }
  return out;
}

}  // namespace kestov
