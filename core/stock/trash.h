// The counting trash: counted lines are copied here before any operation
// deletes them, and a restore brings a batch of them back into its store.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/call/context.h"
#include "core/db/query.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Reasons shown in the trash list, one per kind of deletion.
inline constexpr const char* TRASH_REASON_LINE = "حذف بند";
inline constexpr const char* TRASH_REASON_LINES = "حذف مجموعة بنود";
inline constexpr const char* TRASH_REASON_CLEAR = "تصفير جرد الاستور";
inline constexpr const char* TRASH_REASON_RESET = "تصفير كل الجرد";
inline constexpr const char* TRASH_REASON_STORE_DELETE = "حذف الاستور";

// Copies the lines of stocktake_entries that match `condition` (SQL over the
// table's columns, its `?` bound to `params` in order) and have a counted
// quantity above 0 into the trash, as one batch with that id and reason: the
// line's columns, its first-count stamps, counted_by, and its serial records
// as a JSON array. Deletes nothing. Err: the database's text.
Status move_entries_to_trash(ApiContext& ctx, std::string_view batch_id, std::string_view reason,
                             std::string_view condition, std::vector<SqlValue> params);

// Deletes one line of the working store (after copying it to the trash when
// counted) and the serial records counted on it. {success: true,
// store_details}; a missing line changes nothing and answers the same.
Result<Json> stock_delete_item(ApiContext& ctx, int64_t entry_id, std::string_view store_no);

// The same for a list of line ids of the working store, as one trash batch.
// An empty list is refused {success: false, message}; the success message
// counts the ids as sent.
Result<Json> stock_bulk_delete(ApiContext& ctx, const std::vector<int64_t>& ids, std::string_view store_no);

// The 20 newest not-restored trash batches of the working store:
// {success, store_no, batches: [{batch_id, reason, trashed_at, items, counted_qty}]}.
Result<Json> stock_trash_list(ApiContext& ctx, std::string_view store_no);

// Restores one trash batch (the newest one of the store when `batch_id` is
// empty) into the working store, with the lines' counts, first-count stamps,
// counted_by and serial records. A trashed line whose product and batch
// already have a line with a count in the store is not restored: it stays in
// the trash and is reported in skipped_count. Answers {success, restored_count,
// skipped_count, message, store_details}; success false when nothing could be
// restored (no batch, nothing left in it, or every line skipped).
Result<Json> stock_trash_restore(ApiContext& ctx, std::string_view store_no, std::string_view batch_id);

}  // namespace kestov
