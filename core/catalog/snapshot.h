// What browsers copy for offline work: the whole catalogue as one snapshot
// stamped with the catalogue generation, and the change feed that brings a
// copy up to date page by page.
//
// Both only read; they run on a reader without a transaction, so each query
// sees the database as last committed. Errors are the database's text.
#pragma once

#include <cstddef>
#include <string>

#include "core/catalog/snapshot_gen.h"
#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Change rows covered by one ordinary page of the feed (a page that ends in a
// run of equal times is extended to the end of that run).
inline constexpr std::size_t CATALOG_CHANGES_PAGE = 2000;

// The snapshot as compact JSON text, appended to `out`:
// {version: 1, base: true, source: "local", generated_at, count, cols,
//  products: one array of the OFFLINE_PRODUCT_COLUMNS values per card, newest
//  first (a whole REAL below 9e15 written as an integer, a non-finite one as
//  null), barcodes: [product code, barcode, 1 for type "gtin" else 0] by row
//  id}. Written straight from the rows, without building the value first. On
// an error `out` may hold part of the text; the caller discards it.
Status write_catalog_snapshot(Db& db, std::string& out);

// The same catalogue in columns, for pages that copy it whole: a handful of
// long texts parse far faster in a browser than an array per card.
// {version: 2, base, source, generated_at, count, cols, columns, search?,
//  barcodes}. `search`, when every search field (name_en, name_ar, name,
// scientific_name, company, category) is text or null: per card U+0002 then
// those fields joined by U+0001, a null empty and a U+0002 inside a field a
// blank. `columns` has one entry per column of `cols`, the first that fits:
// - {search: k, nulls}: the column is field k of `search`, when the values
//   of all six are text or null and none holds U+0001 or U+0002; nulls: the
//   places of the nulls (and blobs);
// - {dict, of}: a column of few distinct values: those values, and for each
//   card the place of its value among them;
// - {text, nulls}: a text column: its values joined by U+0001;
// - the array of its values (numbers, or a text holding U+0001).
// Values are written as in the rows form; cards and barcodes in its order.
Status write_catalog_snapshot_columns(Db& db, std::string& out);

// The same snapshot as a JSON value.
Result<Json> catalog_snapshot(Db& db);

// The products whose codes changed after `since` (Unix seconds): {success,
// max_ts, more, cols, changed_codes, products, barcodes, deleted}, or
// {success, full_reset: true, max_ts} when the catalogue was cleared within
// the page. `more` is true when the page was full; `max_ts` is the time of
// its last change row (`since` for an empty page; null when not finite). A
// full page that ends inside a run of equal times takes the rest of that run,
// so asking again from max_ts never skips a change.
Result<Json> catalog_changes_since(Db& db, double since);

}  // namespace kestov
