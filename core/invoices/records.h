// Supplier invoices as records: the invoice number, drafts and the active
// draft, the status lookup, the list, the invoice details with its lines and
// packages, the totals of an invoice and the dashboard counts.
//
// Every operation runs on the connection of the request it is given and keeps
// nothing between calls. A database error ends the operation and comes back
// as its text, unchanged; an invoice the profile does not have is no error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

inline constexpr std::string_view DEFAULT_USER_NAME = "المسؤول";
inline constexpr std::string_view DRAFT_STATUS = "draft";
inline constexpr std::string_view CONFIRMED_STATUS = "confirmed";

// The most invoices one list answer holds; a larger limit is cut to it.
inline constexpr int64_t INVOICE_LIST_MAX_LIMIT = 1000;

// The next free "INV-YYYYMMDD-NNNN" number, the date at UTC+03:00. Numbering
// runs over all profiles.
Result<std::string> next_invoice_number(ApiContext& ctx);

// A new draft of the profile; answers its details.
Result<Json> create_invoice(ApiContext& ctx, std::string_view notes, std::string_view user_name);

// The details of the newest draft of the profile, made first when there is
// none (the user name is used only then).
Result<Json> active_invoice(ApiContext& ctx, std::string_view user_name);
// The id of the profile's newest draft, none when it has none; reads only.
Result<std::optional<int64_t>> newest_draft_id(ApiContext& ctx);
// The id of active_invoice's draft.
Result<int64_t> active_invoice_id(ApiContext& ctx, std::string_view user_name);

// The status of the profile's invoice (a null status reads as ""); none when
// the profile has no such invoice.
Result<std::optional<std::string>> invoice_status(ApiContext& ctx, int64_t invoice_id);

// Whole invoices rows of the profile, newest first. `limit` is clamped to
// 0..INVOICE_LIST_MAX_LIMIT.
Result<Json> list_invoices(ApiContext& ctx, int64_t limit, int64_t offset);

// The invoice row with its `lines`, each line with catalogue names, gtin,
// barcode and its `serials`; {} when the profile has no such invoice.
Result<Json> invoice_details(ApiContext& ctx, int64_t invoice_id);

// {products_count, barcodes_count, invoices_count, active_serials}.
Result<Json> dashboard_stats(ApiContext& ctx);

// Derives total_items, total_packages and total_amount from the invoice's
// lines. With a profile id only that profile's invoice is written.
Status recompute_invoice_totals(ApiContext& ctx, int64_t invoice_id, std::optional<int64_t> profile_id = std::nullopt);

// Sets a line's quantity to the packages it holds that are not returned
// (each package row counting its own quantity); answers that quantity.
Result<int64_t> recount_line_quantity(ApiContext& ctx, int64_t line_id);

}  // namespace kestov
