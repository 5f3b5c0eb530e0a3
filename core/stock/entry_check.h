// Whether a counted stocktake line lacks what the store review needs.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/util/json.h"

namespace kestov {

// True when the line (a stocktake_entries row) misses a price, a batch
// number, an expiry date or a system quantity. A price or the system
// quantity is missing when it is absent, null, false, "" or reads as 0
// ("0", "abc" and 0.0 included; a negative value is present); the batch
// number and expiry date are missing when they are not truthy (absent,
// null, false, 0 or ""). Only reads the row.
bool entry_is_incomplete(const Json& row);
// The same test on the five values of a line held in another form.
bool entry_values_incomplete(const Json& cost_price, const Json& selling_price, const Json& batch_number,
                             const Json& expiry_date, const Json& system_qty);

// Positions (from 0, ascending) of the lines that entry_is_incomplete finds lacking.
std::vector<std::size_t> incomplete_entry_indices(std::span<const Json> rows);

}  // namespace kestov
