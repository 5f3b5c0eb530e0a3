// Counting one scanned pack into the working store.
#pragma once

#include <memory>
#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Counts one pack. `code` is the scanned or typed text (a GS1 DataMatrix or
// QR text, a barcode, a GTIN or a product code); `product_code`, when not
// empty, names the card directly (the code is then not parsed).
//
// Answers (Ok):
//  - {success: false, message} for an empty code;
//  - {success: false, message, is_unregistered, raw} when no card matches;
//  - {success: false, is_duplicate_serial, message, serial, product_code,
//    product_name} when the pack's serial is already counted for that
//    product in this store (nothing is counted);
//  - the counted pack {success: true, requires_batch_entry: false,
//    direct_scan: true, entry_id, ..., message, store_details} when the scan
//    names a batch, carries a serial, or `force_direct` is set (then the pack
//    goes to the earliest-expiring batch not yet full); with `light` the
//    store details stay null and light, entry and store_no follow;
//  - {success: true, requires_batch_entry: true, product, batches, store_no}
//    otherwise: the product's batches for entry, nothing written.
// A serial is recorded with the line it was counted on. Err: a database
// failure; the caller rolls the whole call back, serial record included.
//
// `ahead`, when given, holds what the scan reads of the cards and the general
// stock, read before on another connection (read_scan_ahead): it stands in
// for those reads when it was read for the same code and product code and
// the counters of the cards, their barcodes and the general stock are still
// those it was read with; else the scan reads them itself.
struct ScanAhead;
Result<Json> stock_scan(ApiContext& ctx, std::string_view code, std::string_view store_no, bool force_direct,
                        std::string_view product_code, bool light, const ScanAhead* ahead = nullptr);

// Reads what a scan of `code` (and `product_code`) reads of the cards and the
// general stock, with the counters it depends on, so that a write can take
// it instead of reading it again. `db` must see one snapshot for the whole
// call (a read transaction). Null for an empty code. Err: the database's text.
Result<std::shared_ptr<const ScanAhead>> read_scan_ahead(Db& db, std::string_view code, std::string_view product_code);

}  // namespace kestov
