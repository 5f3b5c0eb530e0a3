// One counting store as the pages draw it: its row, its counted lines
// completed from the catalogue and the general stock, and its totals.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/call/context.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "core/util/shared_text.h"

namespace kestov {

// The counted and general-stock totals of one store.
struct StoreTotals {
  Json counted;  // total_products, total_lines, total_qty, total_counted_cost,
                 // total_counted_sale, new_batches_count
  Json system;   // total_sys_qty, total_sys_cost, total_sys_sale
  int64_t serials = 0;  // counted serial records of the store
};

// The StoreDetails object {store, items, stats} of the working store that
// resolve_store picks for `store_no` (which may create the profile's default
// store). A non-empty `search` keeps the lines whose code, name, barcode, gtin
// or batch contains its trimmed text (LIKE). Lines are completed in memory
// only; nothing else is written. Err: the first database failure, unchanged.
Result<Json> store_details(ApiContext& ctx, std::string_view store_no, std::string_view search);

// The same answer as compact JSON text, byte for byte json_text of
// store_details, written from the lines' cells without a JSON object per line.
// Err: as above.
Result<std::string> store_details_text(ApiContext& ctx, std::string_view store_no, std::string_view search);

// The text of store_details_text, kept on the connection under the key of
// the call (profile, store number as asked, search) with the connection's
// data mark: asked again while nothing has been committed since, on this
// connection or any other, a restore into the file included, the kept text is
// handed out again without a read. Inside a transaction of a connection that
// may write nothing is kept. A whole store's text (no search) names its piece
// starts: where a line picked by its id alone begins and where the stats
// after the lines do, so that its gzip form made after a scan deflates again
// only the pieces holding lines written since. Err: as above (nothing is kept).
Result<std::shared_ptr<const SharedText>> kept_store_details_text(ApiContext& ctx, std::string_view store_no,
                                                                  std::string_view search);

// The three aggregates of a store (the number as given, not resolved), kept
// on the connection for the next call as kept_store_details_text keeps its text.
Result<StoreTotals> store_totals(ApiContext& ctx, std::string_view store_no);

// The store's book quantity: the general stock of every product with a line
// counted above 0 in the store, whatever the batch (store_totals' system row
// `total_sys_qty`). The one figure every sheet and screen shows as the
// store's book total. Err: the database's text.
Result<double> store_book_qty(Db& db, std::string_view store_no);

}  // namespace kestov
