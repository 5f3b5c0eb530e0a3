/*
 * Builds the offline pack by settling the store and then reading the general stock with one query;
 * an error from either step is returned in place of a pack.
 */
#include "core/stock/offline_pack.h"

#include "core/db/query.h"
#include "core/stock/stores.h"
#include "core/util/ids_clock.h"

namespace kestov {
namespace {

// The id orders rows that share an expiry date, so unchanged stock is listed in the same order
// each time.
constexpr const char* GENERAL_STOCK =
    "SELECT product_code, barcode, batch_number, expiry_date, system_qty, cost_price, selling_price "
    "FROM inventory_records WHERE store_no = 'GENERAL' ORDER BY expiry_date ASC, id ASC";

}  // namespace

Result<Json> offline_pack(ApiContext& ctx, std::string_view requested) {
  auto store = resolve_store(ctx, requested);
  if (!store) return std::move(store).take_error();
  auto rows = sql_query_rows(ctx.conn, GENERAL_STOCK);
  if (!rows) return std::move(rows).take_error();
  Json pack = Json::object();
  pack["success"] = true;
  pack["store_no"] = *store;
  pack["generated_at"] = now_unix_ms();
  pack["inventory"] = std::move(*rows);
  return pack;
}

}  // namespace kestov
