// The life cycle of counting stores: the store list, create, rename, clear,
// delete, and resetting all counting of the profile.
#pragma once

#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Every store of the profile (newest first) with its counted totals and the
// general-stock value of its counted products, the active ones among them,
// and a summary against the whole general stock:
// {created_stores, counted_stores, summary}. A non-empty trimmed filter keeps
// the stores whose number, name or branch is LIKE %filter%.
Result<Json> store_list(ApiContext& ctx, std::string_view filter);

// Creates a store under the next number no store has ever had (numbers of
// deleted stores are not given out again). {success, store_id, store_no,
// store_name, message}; a blank name is refused {success: false, message}.
Result<Json> store_create(ApiContext& ctx, std::string_view store_name, std::string_view branch_name,
                          std::string_view user_name);

// Renames a store of the profile and its branch (both trimmed, stored even
// when empty). {success: true, message}; a store number the profile does not
// have is refused {success: false, message}.
Result<Json> store_update(ApiContext& ctx, std::string_view store_no, std::string_view store_name,
                          std::string_view branch_name);

// Deletes a store of the profile with its lines (the counted ones copied to
// the trash) and serial records, frees the devices working on it, and names
// the store to work on next (the oldest left, or a new default store).
// {success, message, next_store_no, next_store_name, stores_data,
// released_devices}; refusals {success: false, message} write nothing.
Result<Json> store_delete(ApiContext& ctx, std::string_view store_no);

// Empties one store: its counted lines go to the trash, all its lines and
// serial records are deleted, its status goes back to new.
// {success: true, store_details}. The caller has checked the confirmation.
Result<Json> store_clear(ApiContext& ctx, std::string_view store_no);

// Deletes every store of the profile with its lines (the counted ones copied
// to the trash as one batch) and serial records, the whole general stock,
// frees the devices of those stores, and makes a new default store.
// {success, message, store_no, store_name, stores_data, released_devices}.
Result<Json> stock_reset_all(ApiContext& ctx);

}  // namespace kestov
