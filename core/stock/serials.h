// The serial records of counted packs, as the counting handlers release them.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/call/context.h"
#include "core/util/result.h"

namespace kestov {

// Forgets the serial records counted on one line of a store, so that those
// packs count again when they are scanned. Err: the database's text.
Status release_line_serials(ApiContext& ctx, int64_t line_id, std::string_view store_no);

// The same when a line's count was just set to `counted`: a line that counts
// no pack (0 or below) holds none of its serials any more.
Status release_serials_of_zeroed_line(ApiContext& ctx, int64_t line_id, double counted, std::string_view store_no);

}  // namespace kestov
