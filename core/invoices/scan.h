// Receiving packages into a draft: one scanned GS1 package at a time, or any
// number of packages of one product typed by code, batch and expiry.
//
// Both answer an InvoiceScanResult: {success, code, message, ...item keys};
// a refusal has success false and writes nothing. An error text is a database
// failure (or, for a typed line, a quantity without a leading integer).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// One scanned package. Checks in this order, the first refusal answering:
// the parse (EMPTY, MISSING_GTIN, MISSING_BATCH_OR_SERIAL), a batch and a
// serial both present, the product (ITEM_NOT_FOUND), the invoice (NO_INVOICE,
// INVOICE_LOCKED), the serial in this invoice (DUPLICATE_IN_CURRENT), the
// serial of this product in a confirmed invoice of the profile that was not
// returned (ALREADY_CONFIRMED); then ADDED.
Result<Json> invoice_scan_package(ApiContext& ctx, int64_t invoice_id, std::string_view scanned_text,
                                  std::string_view user_name);

// Packages of one product typed by hand, written as one package row with a
// made-up "MANUAL-XXXXXX" serial. The product is `product_code` alone when
// given, else the typed code as a scan, else as a product code. An empty
// batch is "BATCH1", an empty expiry "2027-12-31"; a falsy quantity is 1.
Result<Json> invoice_manual_item(ApiContext& ctx, int64_t invoice_id, std::string_view typed_code,
                                 std::string_view batch, std::string_view expiry, const Json& quantity,
                                 std::string_view user_name, std::optional<std::string_view> product_code);

}  // namespace kestov
