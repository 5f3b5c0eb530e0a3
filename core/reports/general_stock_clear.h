// Emptying the general stock before a new stock file is loaded.
#pragma once

#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Deletes the whole general stock, sets the system quantity of every counted
// line of every store to 0 and deletes the lines of every store that hold no
// counted quantity (0 or null; they are not copied to the trash). Counted
// quantities and scanned serial numbers stay. The store number only chooses
// whose details come back: the answer is {success: true, message,
// store_details} of the store that resolve_store picks for it.
// Err: the first database failure, unchanged; the caller rolls back.
Result<Json> general_stock_delete(ApiContext& ctx, std::string_view store_no);

}  // namespace kestov
