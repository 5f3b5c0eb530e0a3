// The review report of one store: its counted lines in counting order with
// the name to print, the difference against the general stock and the
// counter's name, and the totals, for the printable review sheet. Reads only.
#pragma once

#include <string_view>

#include "core/db/query.h"
#include "core/util/result.h"

namespace kestov {

// {success, store, items, counted_by, summary, printed_at}; for a store
// number no store has, {success false, message "الستور غير موجود"}.
// Error: the database text.
Result<Json> store_review(Db& db, std::string_view store_no);

}  // namespace kestov
