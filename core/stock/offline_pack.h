// The general stock for a counting device that may lose the host: every row
// kept under GENERAL, with the store the pack was asked for.
#pragma once

#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// {success: true, store_no: the store resolve_store settles for `requested`
// (which may create the profile's default store), generated_at: now in Unix
// milliseconds, inventory: the general-stock rows (product_code, barcode,
// batch_number, expiry_date, system_qty, cost_price, selling_price) by expiry
// date as text, then id}. The rows are the same for every store.
Result<Json> offline_pack(ApiContext& ctx, std::string_view requested);

}  // namespace kestov
