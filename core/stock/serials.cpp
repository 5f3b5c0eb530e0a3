/*
 * Deletes a stocktake line's scanned serials by line id and store number together, at once or only
 * if its count is not above zero.
 */
#include "core/stock/serials.h"

#include <string>

#include "core/db/query.h"

namespace kestov {
namespace {

constexpr const char* DELETE_LINE_SERIALS = "DELETE FROM stocktake_scanned_serials WHERE entry_id = ? AND store_no = ?";

}  // namespace

Status release_line_serials(ApiContext& ctx, int64_t line_id, std::string_view store_no) {
  auto r = sql_execute(ctx.conn, DELETE_LINE_SERIALS, {line_id, std::string(store_no)});
  if (!r) return std::move(r).take_error();
  return {};
}

Status release_serials_of_zeroed_line(ApiContext& ctx, int64_t line_id, double counted, std::string_view store_no) {
  // A count of 0.5 keeps its serials; 0 or -1 releases them.
  if (counted > 0) return {};
  return release_line_serials(ctx, line_id, store_no);
}

}  // namespace kestov
