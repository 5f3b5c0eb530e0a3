/*
 * Empties the stock table, clears the system side of the stocktake lines and answers with the
 * details of one store. Everything runs on the connection of the call, without a transaction of
 * its own, so a failure at any step returns while the earlier statements have already run. The
 * details are read last and therefore show the state after the clearing.
 */
#include "core/reports/general_stock_clear.h"

#include <string>

#include "core/db/query.h"
#include "core/stock/store_details.h"
#include "core/reports/upload_rows.h"
#include "core/stock/stores.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* COUNT_GENERAL_STOCK = "SELECT COUNT(*) AS c FROM inventory_records WHERE store_no = ?";
constexpr const char* DELETE_GENERAL_STOCK = "DELETE FROM inventory_records";
constexpr const char* RESET_SYSTEM_QTY = "UPDATE stocktake_entries SET system_qty = 0";
// NULL needs its own test, because in SQL a comparison of NULL with 0 is not true.
constexpr const char* DROP_UNCOUNTED_LINES = "DELETE FROM stocktake_entries WHERE counted_qty = 0 OR counted_qty IS NULL";

}  // namespace

Result<Json> general_stock_delete(ApiContext& ctx, std::string_view store_no) {
  Db& db = ctx.conn;
  // Counted before the delete; afterwards the count would be 0 and the message would say that the
  // stock was already empty.
  auto lines = sql_query_scalar(db, COUNT_GENERAL_STOCK, {std::string(GENERAL_STORE)});
  if (!lines) return std::move(lines).take_error();
  for (const char* sql : {DELETE_GENERAL_STOCK, RESET_SYSTEM_QTY, DROP_UNCOUNTED_LINES}) {
    if (auto done = sql_execute(db, sql); !done) return std::move(done).take_error();
  }
  const std::string message = *lines != 0
                                  ? "تم حذف المخزون العام (" + std::to_string(*lines) + " سطر). الكميات المجرودة محفوظة كما هي."
                                  : std::string("المخزون العام فارغ بالفعل.");
  auto store = resolve_store(ctx, trim_ws(store_no));
  if (!store) return std::move(store).take_error();
  auto details = store_details(ctx, *store, "");
  if (!details) return std::move(details).take_error();

  Json answer = Json::object();
  answer["success"] = true;
  answer["message"] = message;
  answer["store_details"] = std::move(*details);
  return answer;
}

}  // namespace kestov
