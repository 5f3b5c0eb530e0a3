// The data behind every spreadsheet export: the browser posts a kind and its
// parameters and builds the workbook from the answer; the host writes no file.
#pragma once

#include <string_view>

#include "core/call/context.h"

namespace kestov {

// The ExportData answer of one kind (catalog, invoice, invoice_stock,
// invoice_custom, stocktake, uncounted): its rows or report object, the
// caller's sheet name and options passed through, and the suggested file
// name. An unknown kind or a missing invoice answers {success:false, detail}.
// An invoice export that names none takes the profile's newest draft; it
// reads only, so it never makes one. Err: the first database failure.
Result<Json> export_data(ApiContext& ctx, std::string_view kind, const Json& params);

}  // namespace kestov
