// Settling counted stores into the general stock, and filling a store from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Settles the chosen stores: every store of the profile when the list is
// empty or holds "ALL", else the listed numbers that are the profile's (in
// order, repeats kept). For every product counted in one of them, its general
// stock becomes one row per batch (trimmed, upper-cased) holding what all
// stores counted of it; the stores become completed and every line is
// refreshed from the new general stock. {success, message, settled_stores,
// total_adopted_records}; {success: false, message} when no store is chosen.
Result<Json> stock_commit(ApiContext& ctx, const std::vector<std::string>& store_nos);

// Gives the working store a line counted 0 for every general-stock batch it
// does not list yet (batches trimmed and upper-cased); existing lines stay.
// {success, message, store_details}.
Result<Json> stock_populate_all(ApiContext& ctx, std::string_view store_no);

}  // namespace kestov
