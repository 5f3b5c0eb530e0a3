/*
 * Reads and changes the counting stores of the profile in ctx, building each answer as a Json
 * object. A database error travels back as the Result's error, while a refused request is an
 * ordinary value with success false. The removing functions share one order: settle which stores
 * are meant, copy their counted lines to the trash, delete the rows, then read the data again for
 * the answer. The SQL texts at the top carry part of the rules, since several match by store
 * number alone and rely on the function to have chosen the store.
 */
#include "core/stock/store_admin.h"

#include <string>

#include "core/util/figures.h"
#include "core/stock/store_details.h"
#include "core/stock/stores.h"
#include "core/stock/trash.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// The numbered ?1 lets one bound profile id serve each place this text is pasted into a statement,
// as well as the outer WHERE.
#define KESTOV_PROFILE_STORES "SELECT store_no FROM stock_stores WHERE profile_id = ?1"

// One row per store of the profile: its columns, then the line totals and the
// general-stock value (per product: all its rows' quantity at its highest
// price) of the products it counted.
constexpr const char* STORE_ROWS_HEAD =
    "SELECT s.*, COALESCE(e.counted_items, 0) AS counted_items, COALESCE(e.counted_qty, 0) AS counted_qty, "
    "COALESCE(e.counted_cost, 0) AS counted_cost, COALESCE(e.counted_sale, 0) AS counted_sale, "
    "COALESCE(g.system_cost, 0) AS system_cost, COALESCE(g.system_sale, 0) AS system_sale, "
    "COALESCE(e.new_batches_count, 0) AS new_batches_count "
    "FROM stock_stores s "
    "LEFT JOIN (SELECT store_no, COUNT(DISTINCT product_code) AS counted_items, SUM(counted_qty) AS counted_qty, "
    "  SUM(counted_qty * cost_price) AS counted_cost, SUM(counted_qty * selling_price) AS counted_sale, "
    "  SUM(CASE WHEN is_new_batch = 1 THEN 1 ELSE 0 END) AS new_batches_count "
    "  FROM stocktake_entries WHERE store_no IN (" KESTOV_PROFILE_STORES ") GROUP BY store_no) e "
    "  ON e.store_no = s.store_no "
    "LEFT JOIN (SELECT c.store_no, SUM(gs.qty * gs.cost) AS system_cost, SUM(gs.qty * gs.sale) AS system_sale "
    "  FROM (SELECT DISTINCT store_no, product_code FROM stocktake_entries "
    "        WHERE counted_qty > 0 AND store_no IN (" KESTOV_PROFILE_STORES ")) c "
    "  JOIN (SELECT product_code, SUM(system_qty) AS qty, MAX(cost_price) AS cost, MAX(selling_price) AS sale "
    "        FROM inventory_records WHERE store_no = 'GENERAL' AND product_code IN "
    "          (SELECT product_code FROM stocktake_entries WHERE counted_qty > 0 AND store_no IN (" KESTOV_PROFILE_STORES "))"
    "        GROUP BY product_code) gs ON gs.product_code = c.product_code "
    "  GROUP BY c.store_no) g ON g.store_no = s.store_no "
    "WHERE s.profile_id = ?1";
// The parentheses keep the ORs inside the profile condition that this text is appended to. ?2 must
// be bound exactly when this is added.
constexpr const char* STORE_ROWS_FILTER = " AND (s.store_no LIKE ?2 OR s.store_name LIKE ?2 OR s.branch_name LIKE ?2)";
constexpr const char* STORE_ROWS_ORDER = " ORDER BY s.id DESC";

// Values each row at its own price, unlike STORE_ROWS_HEAD. With 10 pieces at 2 and 5 at 4 this
// gives 40, where the list's system_cost gives 15 x 4 = 60.
constexpr const char* GENERAL_VALUE =
    "SELECT COALESCE(SUM(system_qty * cost_price), 0) AS c, COALESCE(SUM(system_qty * selling_price), 0) AS s "
    "FROM inventory_records WHERE store_no = 'GENERAL'";

constexpr const char* INSERT_STORE =
    "INSERT INTO stock_stores (store_no, store_name, branch_name, status, created_by, profile_id) "
    "VALUES (?, ?, ?, 'new', ?, ?)";
// The profile condition makes another profile's store match no row, which store_update reports as
// an unknown store.
constexpr const char* RENAME_STORE =
    "UPDATE stock_stores SET store_name = ?, branch_name = ? WHERE store_no = ? AND profile_id = ?";

// These deletes match by store number only, so the store must have been settled before they run.
constexpr const char* DELETE_STORE_LINES = "DELETE FROM stocktake_entries WHERE store_no = ?";
constexpr const char* DELETE_STORE_SERIALS = "DELETE FROM stocktake_scanned_serials WHERE store_no = ?";
constexpr const char* DELETE_STORE = "DELETE FROM stock_stores WHERE store_no = ?";
constexpr const char* COUNT_PROFILE_STORES = "SELECT COUNT(*) FROM stock_stores WHERE profile_id = ?";
constexpr const char* OLDEST_STORE =
    "SELECT store_no, store_name FROM stock_stores WHERE profile_id = ? ORDER BY id ASC LIMIT 1";
constexpr const char* STORE_TO_NEW = "UPDATE stock_stores SET status = 'new' WHERE store_no = ?";

// Has no condition and no parameter: it empties the table whatever the store or profile, and so
// cannot join a loop that binds a profile id.
constexpr const char* RESET_GENERAL_STOCK = "DELETE FROM inventory_records";
// Finds the lines through stock_stores, so it has to run while the profile's store rows still
// exist.
constexpr const char* RESET_LINES =
    "DELETE FROM stocktake_entries WHERE store_no IN (" KESTOV_PROFILE_STORES ")";
constexpr const char* RESET_SERIALS =
    "DELETE FROM stocktake_scanned_serials WHERE store_no IN (" KESTOV_PROFILE_STORES ")";
constexpr const char* RESET_STORES = "DELETE FROM stock_stores WHERE profile_id = ?";

#undef KESTOV_PROFILE_STORES

constexpr const char* EMPTY_NAME_MESSAGE = "يُرجى إدخال اسم الاستور";
constexpr const char* CREATED_MESSAGE = "تم إنشاء الاستور بنجاح";
constexpr const char* UPDATED_MESSAGE = "تم تحديث بيانات الاستور بنجاح";
constexpr const char* BAD_NUMBER_MESSAGE = "رقم الاستور غير صالح";
constexpr const char* RESET_MESSAGE =
    "تم تصفير ومسح جميع بيانات وتجارب الجرد بالكامل، النظام نظيف تماماً للبدء برفع المخزون الحقيقي.";

// The Result built from this is ok, so callers learn of the refusal from the success field and not
// from an error.
Json refusal(std::string_view message) {
  Json answer = Json::object();
  answer["success"] = false;
  answer["message"] = std::string(message);
  return answer;
}

// Starting from an array makes an empty list come out as [] and not null.
Json text_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// One counted piece is enough whatever the status, and the two statuses are enough with nothing
// counted. The comparison is exact, so "Completed" does not match.
bool store_is_active(const Json& row) {
  std::string status = field_as_string(row, "status");
  return field_as_f64(row, "counted_qty") > 0 || status == "completed" || status == "in_progress";
}

}  // namespace

Result<Json> store_list(ApiContext& ctx, std::string_view filter_text) {
  const std::string filter(trim_ws(filter_text));
  std::string sql = STORE_ROWS_HEAD;
  std::vector<SqlValue> params{ctx.profile_id};
  if (!filter.empty()) {
    sql += STORE_ROWS_FILTER;
    // " st-00 " becomes "%st-00%", which finds ST-001 because SQLite's LIKE ignores the case of
    // ASCII letters.
    params.emplace_back("%" + filter + "%");
  }
  sql += STORE_ROWS_ORDER;
  auto rows = sql_query_rows(ctx.conn, sql, std::move(params));
  if (!rows) return std::move(rows).take_error();
  // Takes no filter: a filtered list still compares its stores with the whole general stock.
  auto general = sql_query_one(ctx.conn, GENERAL_VALUE);
  if (!general) return std::move(general).take_error();
  double general_cost = 0, general_sale = 0;
  if (general->has_value()) {
    general_cost = field_as_f64(**general, "c");
    general_sale = field_as_f64(**general, "s");
  }

  double qty = 0, cost = 0, sale = 0;
  // Adds up each store's distinct products, so a product with lines in two stores counts twice
  // here.
  int64_t items = 0;
  Json active = Json::array();
  for (const auto& row : *rows) {
    qty += field_as_f64(row, "counted_qty");
    cost += field_as_f64(row, "counted_cost");
    sale += field_as_f64(row, "counted_sale");
    items += f64_to_i64_saturating(field_as_f64(row, "counted_items"));
    // Copies the row, since the full list needs it too, and keeps the newest-first order.
    if (store_is_active(row)) active.push_back(row);
  }
  // Rounding waits until the sums are complete, so the rows' small fractions are not lost one by
  // one.
  auto rounded = [](double x) { return round_finite(x, 2); };
  Json summary = Json::object();
  summary["total_stores"] = static_cast<int64_t>(rows->size());
  summary["total_active_counted"] = static_cast<int64_t>(active.size());
  summary["total_counted_items"] = items;
  summary["total_counted_qty"] = rounded(qty);
  summary["total_system_cost"] = rounded(general_cost);
  summary["total_system_sale"] = rounded(general_sale);
  summary["total_counted_cost"] = rounded(cost);
  summary["total_counted_sale"] = rounded(sale);
  // Taken from the unrounded sums and negative when less was counted than is on the books: 8 -
  // 40.125 = -32.125 is shown as -32.12.
  summary["diff_cost"] = rounded(cost - general_cost);
  summary["diff_sale"] = rounded(sale - general_sale);

  Json answer = Json::object();
  // Moves the rows out, so whatever reads them, such as total_stores, has to come earlier.
  answer["created_stores"] = Json(std::move(*rows));
  answer["counted_stores"] = std::move(active);
  answer["summary"] = std::move(summary);
  return answer;
}

// The blank name is refused before a number is asked for, so a refusal does not touch the
// database. The branch is not trimmed, and only an empty one takes the default.
Result<Json> store_create(ApiContext& ctx, std::string_view store_name, std::string_view branch_name,
                          std::string_view user_name) {
  const std::string name(trim_ws(store_name));
  if (name.empty()) return refusal(EMPTY_NAME_MESSAGE);
  auto number = next_free_store_no(ctx);
  if (!number) return std::move(number).take_error();
  std::string branch(branch_name);
  if (branch.empty()) branch = DEFAULT_BRANCH_NAME;
  // The values follow the order of the ? marks in INSERT_STORE. The result is the new row's id,
  // returned as store_id.
  auto id = sql_execute(ctx.conn, INSERT_STORE, {*number, name, branch, std::string(user_name), ctx.profile_id});
  if (!id) return std::move(id).take_error();
  Json answer = Json::object();
  answer["success"] = true;
  answer["store_id"] = *id;
  answer["store_no"] = *number;
  answer["store_name"] = name;
  answer["message"] = CREATED_MESSAGE;
  return answer;
}

Result<Json> store_update(ApiContext& ctx, std::string_view store_no, std::string_view store_name,
                          std::string_view branch_name) {
  // SQLite counts a matched row as changed even when its values stay the same, so saving an
  // unchanged name succeeds and 0 means that no such store was found.
  auto changed = sql_execute_changes(ctx.conn, RENAME_STORE,
                                     {std::string(trim_ws(store_name)), std::string(trim_ws(branch_name)),
                                      std::string(trim_ws(store_no)), ctx.profile_id});
  if (!changed) return std::move(changed).take_error();
  if (*changed == 0) return refusal(UNKNOWN_STORE_MESSAGE);
  Json answer = Json::object();
  answer["success"] = true;
  answer["message"] = UPDATED_MESSAGE;
  return answer;
}

Result<Json> store_delete(ApiContext& ctx, std::string_view store_no) {
  const std::string store(trim_ws(store_no));
  if (store.empty()) return refusal(BAD_NUMBER_MESSAGE);
  // The statements below do not look at the profile, so this check is what keeps another profile's
  // store from being deleted.
  auto belongs = store_belongs_to_profile(ctx, store);
  if (!belongs) return std::move(belongs).take_error();
  if (!*belongs) return refusal(UNKNOWN_STORE_MESSAGE);

  auto released = release_devices_of_stores(ctx, {store});
  if (!released) return std::move(released).take_error();
  // Must come before the deletes, which remove the very lines it copies. The fresh id is shared by
  // the lines of this one deletion.
  if (auto st = move_entries_to_trash(ctx, new_random_id(), TRASH_REASON_STORE_DELETE, "store_no = ?", {store}); !st)
    return std::move(st).take_error();
  // Each statement is given the store number as its single parameter; one added here must take
  // exactly that.
  for (const char* sql : {DELETE_STORE_LINES, DELETE_STORE_SERIALS, DELETE_STORE}) {
    if (auto r = sql_execute(ctx.conn, sql, {store}); !r) return std::move(r).take_error();
  }

  // Counted after the delete, so 0 means the profile has just lost its last store.
  auto left = sql_query_scalar(ctx.conn, COUNT_PROFILE_STORES, {ctx.profile_id});
  if (!left) return std::move(left).take_error();
  std::string next_no, next_name;
  if (*left > 0) {
    auto oldest = sql_query_one(ctx.conn, OLDEST_STORE, {ctx.profile_id});
    if (!oldest) return std::move(oldest).take_error();
    if (oldest->has_value()) {
      next_no = field_as_string(**oldest, "store_no");
      next_name = field_as_string(**oldest, "store_name");
    }
  } else {
    // A number never used before keeps the new store from picking up trash recorded under a
    // deleted one: after ST-002 and ST-001 are deleted, it becomes ST-003.
    auto made = ensure_default_store(ctx, DefaultStoreNumber::kNeverUsed);
    if (!made) return std::move(made).take_error();
    next_no = std::move(*made);
    next_name = DEFAULT_STORE_NAME;
  }
  // Read last so that the list already holds a default store made just above.
  auto stores = store_list(ctx, "");
  if (!stores) return std::move(stores).take_error();

  Json answer = Json::object();
  answer["success"] = true;
  answer["message"] = "تم حذف الاستور (" + store + ") بالكامل وجميع بياناته بنجاح";
  answer["next_store_no"] = next_no;
  answer["next_store_name"] = next_name;
  answer["stores_data"] = std::move(*stores);
  answer["released_devices"] = text_array(*released);
  return answer;
}

// Unlike store_delete, a number the profile lacks is not refused: resolve_store then picks the
// store, and that one is emptied.
Result<Json> store_clear(ApiContext& ctx, std::string_view store_no) {
  std::string store;
  auto belongs = store_belongs_to_profile(ctx, store_no);
  if (!belongs) return std::move(belongs).take_error();
  if (*belongs) {
    store = std::string(trim_ws(store_no));
  } else {
    auto resolved = resolve_store(ctx, store_no);
    if (!resolved) return std::move(resolved).take_error();
    store = std::move(*resolved);
  }
  // As in store_delete, the copy has to precede the deletes.
  if (auto st = move_entries_to_trash(ctx, new_random_id(), TRASH_REASON_CLEAR, "store_no = ?", {store}); !st)
    return std::move(st).take_error();
  // The first two statements are those of store_delete; the third keeps the store row, with its
  // number and names, and only sets its status back.
  for (const char* sql : {DELETE_STORE_LINES, DELETE_STORE_SERIALS, STORE_TO_NEW}) {
    if (auto r = sql_execute(ctx.conn, sql, {store}); !r) return std::move(r).take_error();
  }
  // Read after the writes, with an empty search so that no line is filtered out.
  auto details = store_details(ctx, store, "");
  if (!details) return std::move(details).take_error();
  Json answer = Json::object();
  answer["success"] = true;
  answer["store_details"] = std::move(*details);
  return answer;
}

// The order matters: store numbers, devices and trash all depend on the store rows, which
// therefore go last, and the default store is made only once they are gone.
Result<Json> stock_reset_all(ApiContext& ctx) {
  auto stores = profile_store_numbers(ctx);
  if (!stores) return std::move(stores).take_error();
  auto released = release_devices_of_stores(ctx, *stores);
  if (!released) return std::move(released).take_error();
  // Chooses the lines of all the profile's stores in one call with one id, so they can be told
  // apart as a single batch.
  if (auto st = move_entries_to_trash(ctx, new_random_id(), TRASH_REASON_RESET,
                                      "store_no IN (SELECT store_no FROM stock_stores WHERE profile_id = ?)",
                                      {ctx.profile_id});
      !st)
    return std::move(st).take_error();
  if (auto r = sql_execute(ctx.conn, RESET_GENERAL_STOCK); !r) return std::move(r).take_error();
  // RESET_STORES stays last, because the two before it look up the profile's stores in the table
  // it empties.
  for (const char* sql : {RESET_LINES, RESET_SERIALS, RESET_STORES}) {
    if (auto r = sql_execute(ctx.conn, sql, {ctx.profile_id}); !r) return std::move(r).take_error();
  }
  // Here an earlier number may be given again, unlike in store_delete: a profile that had ST-001
  // and ST-002 starts over at ST-001.
  auto made = ensure_default_store(ctx, DefaultStoreNumber::kFirstWhileFree);
  if (!made) return std::move(made).take_error();
  auto list = store_list(ctx, "");
  if (!list) return std::move(list).take_error();
  Json answer = Json::object();
  answer["success"] = true;
  answer["message"] = RESET_MESSAGE;
  answer["store_no"] = *made;
  answer["store_name"] = DEFAULT_STORE_NAME;
  answer["stores_data"] = std::move(*list);
  answer["released_devices"] = text_array(*released);
  return answer;
}

}  // namespace kestov
