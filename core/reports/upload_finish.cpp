/*
 * Moves the staged rows of one upload into the general stock in a single call. The count of
 * batches already in stock and the insert are built on one shared folding query, so both see the
 * same groups. Control runs from picking the store, through the check that something is staged, to
 * clearing old rows, inserting the folded ones, dropping the staging rows, backfilling the counted
 * lines and reading the store details. The order matters, because each count describes the tables
 * at its own moment and each later step reads what the earlier ones wrote. No transaction is
 * opened or committed here.
 */
#include "core/reports/upload_finish.h"

#include <string>

#include "core/db/migrate.h"
#include "core/db/query.h"
#include "core/stock/store_details.h"
#include "core/reports/upload_rows.h"
#include "core/stock/stores.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// Counts raw staged rows, before folding; the finish only asks whether the number is zero.
constexpr const char* COUNT_STAGED = "SELECT COUNT(*) AS c FROM inventory_upload_staging WHERE upload_id = ?";

// One row per product and batch key of the upload.
#define KESTOV_FOLDED_UPLOAD                                                                        \
  "SELECT product_code, MAX(product_name) AS product_name, MAX(COALESCE(barcode, '')) AS barcode, " \
  "UPPER(TRIM(COALESCE(batch_number, ''))) AS batch_number, "                                      \
  "MAX(date_without_time(COALESCE(expiry_date, ''))) AS expiry_date, "                             \
  "SUM(COALESCE(system_qty, 0)) AS system_qty, "                                                    \
  "MAX(COALESCE(cost_price, 0)) AS cost_price, MAX(COALESCE(selling_price, 0)) AS selling_price, " \
  "'medicine' AS item_type "                                                                        \
  "FROM inventory_upload_staging WHERE upload_id = ?1 "                                             \
  "GROUP BY product_code, UPPER(TRIM(COALESCE(batch_number, '')))"

// EXISTS counts a folded batch once however many stock rows share its key: stock rows X and x of
// P3 against an uploaded X give 1, not 2.
constexpr const char* COUNT_FOLDED_IN_STOCK =
    "SELECT COUNT(*) AS c FROM (" KESTOV_FOLDED_UPLOAD ") g WHERE EXISTS (SELECT 1 FROM inventory_records ir "
    "WHERE ir.store_no = 'GENERAL' AND ir.product_code = g.product_code "
    "AND UPPER(TRIM(COALESCE(ir.batch_number, ''))) = g.batch_number)";
constexpr const char* DELETE_GENERAL_STOCK = "DELETE FROM inventory_records WHERE store_no = ?";
// Uses the same trimmed, upper-cased key as the fold, with NULL read as ''. If the two keys
// differed, an old row " ab1" would survive beside the inserted AB1 and the batch would be in
// stock twice.
constexpr const char* DELETE_UPLOADED_BATCHES =
    "DELETE FROM inventory_records WHERE store_no = 'GENERAL' AND EXISTS (SELECT 1 FROM inventory_upload_staging s "
    "WHERE s.upload_id = ?1 AND s.product_code = inventory_records.product_code "
    "AND UPPER(TRIM(COALESCE(s.batch_number, ''))) = UPPER(TRIM(COALESCE(inventory_records.batch_number, ''))))";
// The fold yields no store, so GENERAL is set here, and created_at becomes the time of the finish
// rather than that of the chunk.
constexpr const char* INSERT_FOLDED =
    "INSERT INTO inventory_records (product_code, product_name, barcode, batch_number, expiry_date, system_qty, "
    "cost_price, selling_price, item_type, store_no, created_at) "
    "SELECT product_code, product_name, barcode, batch_number, expiry_date, system_qty, cost_price, selling_price, "
    "item_type, 'GENERAL', CURRENT_TIMESTAMP FROM (" KESTOV_FOLDED_UPLOAD ")";
constexpr const char* DELETE_STAGED = "DELETE FROM inventory_upload_staging WHERE upload_id = ?";
constexpr const char* COUNT_GENERAL_STOCK = "SELECT COUNT(*) AS c FROM inventory_records WHERE store_no = 'GENERAL'";

#undef KESTOV_FOLDED_UPLOAD

// `total` is the number of folded rows, not of sheet rows: three staged rows of one batch count as
// 1.
std::string replaced_message(int64_t total) {
  return "تم رفع المخزون العام: " + std::to_string(total) +
         " سطر (صنف/تشغيلة). أي صنف تمسحه في أي ستور هيتطابق مع الرصيد ده.";
}

std::string merged_message(int64_t updated, int64_t added, int64_t total_lines) {
  return "تم تحديث المخزون العام: " + std::to_string(updated) + " سطر اتحدثت كمياتها و" + std::to_string(added) +
         " سطر جديد. إجمالي المخزون الآن " + std::to_string(total_lines) + " سطر.";
}

}  // namespace

Result<Json> stock_upload_finish(ApiContext& ctx, std::string_view store_no, int64_t client_total,
                                 std::string_view upload_id_text, bool replace) {
  Db& db = ctx.conn;
  const std::string upload_id = sanitize_upload_id(upload_id_text, UPLOAD_ID_MAX_CHARS);
  auto store = resolve_store(ctx, store_no);
  if (!store) return std::move(store).take_error();

  // Nothing is staged under an empty id, so `replace` has no effect on this path and added_count
  // is the caller's own figure.
  if (upload_id.empty()) {
    if (auto st = backfill_stocktake_entries(db, ""); !st) return std::move(st).take_error();
    auto details = store_details(ctx, *store, "");
    if (!details) return std::move(details).take_error();
    Json answer = Json::object();
    answer["success"] = true;
    answer["added_count"] = client_total;
    answer["message"] = "تم رفع المخزون العام (" + std::to_string(client_total) + " سطر).";
    answer["store_details"] = std::move(*details);
    return answer;
  }

  auto staged = sql_query_scalar(db, COUNT_STAGED, {upload_id});
  if (!staged) return std::move(staged).take_error();
  // Must come before the deletes: with `replace`, going on with nothing staged would empty the
  // general stock and insert nothing in its place.
  if (*staged == 0) {
    Json answer = Json::object();
    answer["success"] = false;
    answer["message"] = NOTHING_STAGED_MESSAGE;
    return answer;
  }

  // The number of groups is the number of rows the insert below writes, so
  // replacing counts them there instead of folding the upload twice.
  int64_t updated = 0;
  if (replace) {
    auto deleted = sql_execute(db, DELETE_GENERAL_STOCK, {std::string(GENERAL_STORE)});
    if (!deleted) return std::move(deleted).take_error();
  } else {
    // Has to run before the delete below, which removes the very rows this count looks for;
    // afterwards it would be 0.
    auto in_stock = sql_query_scalar(db, COUNT_FOLDED_IN_STOCK, {upload_id});
    if (!in_stock) return std::move(in_stock).take_error();
    updated = *in_stock;
    auto deleted = sql_execute(db, DELETE_UPLOADED_BATCHES, {upload_id});
    if (!deleted) return std::move(deleted).take_error();
  }
  auto total = sql_execute_changes(db, INSERT_FOLDED, {upload_id});
  if (!total) return std::move(total).take_error();
  // Inserted groups less those that were in stock before: 3 groups of which 2 were known give 1
  // added. With `replace`, `updated` stays 0 and all inserted groups count as added.
  const int64_t added = *total - updated;
  // Once these rows are gone, a second finish under the same id stops at the staged count above
  // and changes nothing.
  if (auto dropped = sql_execute(db, DELETE_STAGED, {upload_id}); !dropped) return std::move(dropped).take_error();
  // Runs after the insert so that the counted lines are brought up to date from the new stock
  // rows, not from the deleted ones.
  if (auto st = backfill_stocktake_entries(db, ""); !st) return std::move(st).take_error();
  // Counts the whole general stock, so after a merge it includes the rows the upload did not
  // touch.
  auto total_lines = sql_query_scalar(db, COUNT_GENERAL_STOCK);
  if (!total_lines) return std::move(total_lines).take_error();
  // Read last, after the backfill has changed the counted lines.
  auto details = store_details(ctx, *store, "");
  if (!details) return std::move(details).take_error();

  Json answer = Json::object();
  answer["success"] = true;
  answer["added_count"] = added;
  answer["updated_count"] = updated;
  answer["total_lines"] = *total_lines;
  answer["message"] = replace ? replaced_message(*total) : merged_message(updated, added, *total_lines);
  answer["store_details"] = std::move(*details);
  return answer;
}

}  // namespace kestov
