// The end of a general-stock upload: the staged rows of the upload become the
// general stock, one row per product and batch, and the counted lines of
// every store are brought up to date with the new figures.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// The answer when the upload id names no staged row.
inline constexpr const char* NOTHING_STAGED_MESSAGE =
    "لم يتم العثور على أي صنف صالح في الملف (تأكد من عمود الكود/الباركود). لم يتم تغيير المخزون الحالي.";

// Finishes the upload `upload_id` (reduced as the staging call reduces it).
//
// Staged upload: the upload's staging rows are folded per product code and
// batch (batch trimmed and upper-cased; quantities added up, the largest
// name, barcode, expiry and prices kept). `replace` deletes the whole
// general stock first; otherwise only the general-stock rows of the products
// and batches the upload holds are replaced. The staging rows of the upload
// are deleted, every store's counted lines are backfilled, and the answer is
// {success: true, added_count, updated_count, total_lines, message,
// store_details}. Nothing staged under the id: {success: false, message:
// NOTHING_STAGED_MESSAGE}, with nothing changed.
//
// No upload id: the chunks went straight into the general stock; only the
// backfill runs, and the answer is {success: true, added_count:
// client_total, message, store_details}.
//
// store_details describes the store that resolve_store picks for `store_no`.
// Err: the first database failure, unchanged; the caller rolls back.
Result<Json> stock_upload_finish(ApiContext& ctx, std::string_view store_no, int64_t client_total,
                                 std::string_view upload_id, bool replace);

}  // namespace kestov
