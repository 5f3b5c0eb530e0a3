// One chunk of a general-stock sheet: each usable row becomes one stock line
// of the general stock, completed from its product card, staged under the
// upload id until the upload is finished, or without an upload id written
// straight into the general stock.
#pragma once

#include <span>
#include <string_view>

#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// The most characters of an upload id that are kept.
inline constexpr std::size_t UPLOAD_ID_MAX_CHARS = 64;
// The pseudo-store of the general stock.
inline constexpr const char* GENERAL_STORE = "GENERAL";

// Writes the usable rows of one chunk and answers {success: true,
// added_count, store_no: "GENERAL", upload_id (only when not empty)}.
//
// `rows` are the sheet's data rows (each an array of cells; anything else is
// a row without cells); `col_idx` maps field names to column indexes as the
// column detection answered them. `upload_id` is reduced to its ASCII
// letters, digits, "_" and "-", at most 64 of them. With an upload id the
// lines go to the staging table and the general stock is untouched; the
// first chunk (`is_first`) first drops what was staged under the same id and
// every staged row older than a day. Without an upload id the lines are
// appended to the general stock, and the first chunk with `replace_existing`
// empties the general stock just before its first line is written, so a
// chunk without a usable row leaves the general stock as it was.
//
// A row is skipped when it has no cells, only null cells, or no product code
// after its barcode was looked up in the catalogue. Err: the first database
// failure, unchanged; the caller's transaction then undoes the whole chunk.
Result<Json> stock_upload_rows(Db& db, std::span<const Json> rows, const Json& col_idx, bool replace_existing,
                               bool is_first, std::string_view upload_id);

// A sheet cell as a number: null and blank texts 0; other texts read as
// decimal (or 0x hexadecimal) numbers; numbers themselves; anything else, and
// any result that is not finite, 0. Unlike the loose JSON conversion a
// boolean is 0, not 1.
double sheet_number(const Json& cell);

}  // namespace kestov
