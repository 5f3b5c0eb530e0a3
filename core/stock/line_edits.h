// Setting and editing the counted quantity and data of one line of the
// working store by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// One filled row of the batch entry, as the page posts it.
struct BatchQtyRequest {
  std::optional<int64_t> entry_id{};  // present when the body's entry_id was truthy
  std::string store_no{};
  std::string product_code{};  // trimmed
  std::string batch_number{};  // trimmed, upper-cased
  std::string expiry_date{};   // trimmed
  double counted_qty = 0;
  double system_qty = 0;
  double cost_price = 0;
  double selling_price = 0;
};

// Writes the counted quantity of one product batch into the working store,
// overwriting (not adding to) the line found by id or by product and batch,
// or inserting a line completed from the general stock and the card. The
// store goes to in_progress. A line whose count is set to 0 or below releases
// its serial records, as a deletion does, so that those packs count again. {success, requires_batch_entry: false,
// direct_scan: true, entry_id, message, store_details}, or with `light`
// {..., message, light, store_no, entry} instead of the store details.
Result<Json> stock_save_batch_qty(ApiContext& ctx, const BatchQtyRequest& request, bool light);

// Sets the counted quantity of a line of the working store (a count of 0 or
// below releases the line's serial records). {success: true,
// store_details}, or with `light` {success, light, store_no, entry}. A line
// that is not in the working store is refused {success: false, message} and
// nothing changes.
Result<Json> stock_update_qty(ApiContext& ctx, int64_t entry_id, double quantity, std::string_view store_no,
                              bool light);

// Rewrites the quantity, batch, expiry and prices of a line of the working
// store: each from `updates` (an object) when it names the key, else the
// line's own value, normalised; the new-batch flag is recomputed against the
// general stock; a count of 0 or below releases the line's serial records.
// {success, message, store_details}; a line that is not in the
// working store is refused {success: false, message}.
Result<Json> stock_edit_item(ApiContext& ctx, int64_t entry_id, const Json& updates, std::string_view store_no);

}  // namespace kestov
