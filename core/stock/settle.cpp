/*
 * Moves quantities both ways between the counted lines in stocktake_entries and the GENERAL rows
 * of inventory_records. stock_commit replaces the GENERAL rows of the products counted in the
 * chosen stores with sums over the lines, completes those stores, then has the lines refreshed.
 * stock_populate_all goes the other way and turns GENERAL batches that a store does not list into
 * lines counted 0. Both work on the connection in ctx and return at the first database error.
 */
#include "core/stock/settle.h"

#include <algorithm>

#include "core/db/migrate.h"
#include "core/stock/store_details.h"
#include "core/stock/stores.h"
#include "core/util/date_text.h"
#include "core/util/json_value.h"
#include "core/util/row_ops.h"
#include "core/util/rows.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// The products counted in the chosen stores; {} holds one ? per store.
constexpr const char* COUNTED_PRODUCTS =
    "SELECT DISTINCT product_code FROM stocktake_entries WHERE counted_qty > 0 AND store_no IN ({})";
// The {} takes the whole COUNTED_PRODUCTS query, so a product whose lines in the chosen stores are
// all counted 0 keeps its general rows.
constexpr const char* DROP_GENERAL_ROWS =
    "DELETE FROM inventory_records WHERE store_no = 'GENERAL' AND product_code IN ({})";
// One general-stock row per product and batch, batches trimmed and upper-cased
// (the rule the line refresh compares by), summing the counts of every store.
constexpr const char* ADOPT_COUNTS =
    "INSERT INTO inventory_records (product_code, product_name, barcode, batch_number, expiry_date, system_qty, "
    "cost_price, selling_price, item_type, store_no, created_at) "
    "SELECT product_code, MAX(product_name), "
    "MAX(CASE WHEN barcode IS NOT NULL AND barcode != '' THEN barcode "
    "         WHEN gtin IS NOT NULL AND gtin != '' THEN gtin ELSE '' END), "
    "UPPER(TRIM(COALESCE(batch_number, ''))) AS norm_batch, MAX(date_without_time(expiry_date)), SUM(counted_qty), MAX(cost_price), "
    "MAX(selling_price), 'medicine', 'GENERAL', CURRENT_TIMESTAMP "
    "FROM stocktake_entries WHERE counted_qty > 0 AND product_code IN ({}) "
    "GROUP BY product_code, norm_batch";
constexpr const char* COMPLETE_STORE =
    "UPDATE stock_stores SET status = 'completed', counted_at = CURRENT_TIMESTAMP WHERE store_no = ?";

constexpr const char* GENERAL_ROWS = "SELECT * FROM inventory_records WHERE store_no = ? ORDER BY id ASC";
// Lines of any count are read, so a line counted 0 also keeps its batch from being added again.
constexpr const char* STORE_LINE_KEYS = "SELECT product_code, batch_number FROM stocktake_entries WHERE store_no = ?";
constexpr const char* INSERT_ZERO_LINE =
    "INSERT INTO stocktake_entries (product_code, product_name, barcode, gtin, batch_number, expiry_date, system_qty, "
    "counted_qty, cost_price, selling_price, is_new_batch, item_type, store_no, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";

constexpr const char* NOTHING_CHOSEN_MESSAGE = "لم يتم تحديد أي استور للترحيل والتعميد.";

// The statement with its {} replaced by `inner`.
std::string with_subquery(const char* sql, std::string_view inner) {
  // The text must hold a {}: without one, find gives npos and replace throws std::out_of_range.
  // Only the first {} is filled.
  std::string text = sql;
  text.replace(text.find("{}"), 2, inner);
  return text;
}

}  // namespace

Result<Json> stock_commit(ApiContext& ctx, const std::vector<std::string>& store_nos) {
  auto profile_stores = profile_store_numbers(ctx);
  if (!profile_stores) return std::move(profile_stores).take_error();
  std::vector<std::string> chosen;
  // "ALL" anywhere in the list overrides the numbers beside it, and must be written exactly so.
  if (store_nos.empty() || std::find(store_nos.begin(), store_nos.end(), "ALL") != store_nos.end()) {
    chosen = *profile_stores;
  } else {
    chosen = store_nos;
    retain_strings_in_list(chosen, *profile_stores);
  }
  // Also reached when the profile itself has no stores; nothing has been written yet.
  if (chosen.empty()) {
    Json answer = Json::object();
    answer["success"] = false;
    answer["message"] = NOTHING_CHOSEN_MESSAGE;
    return answer;
  }

  const std::string counted = with_subquery(COUNTED_PRODUCTS, sql_placeholders(chosen.size()));
  // Both statements below embed COUNTED_PRODUCTS once, so one value per chosen store fits either
  // of them.
  std::vector<SqlValue> params(chosen.begin(), chosen.end());
  // The delete must come before the insert: both pick the same products, so the other way round it
  // would remove the rows just adopted.
  auto drop = sql_execute(ctx.conn, with_subquery(DROP_GENERAL_ROWS, counted), params);
  if (!drop) return std::move(drop).take_error();
  // The chosen stores select products, not counts: with 2 in ST-001, 3 in ST-002 and 1 in an
  // unchosen ST-003, the batch gets 6. The result is the number of rows inserted, one per batch.
  auto adopted = sql_execute_changes(ctx.conn, with_subquery(ADOPT_COUNTS, counted), params);
  if (!adopted) return std::move(adopted).take_error();

  Json settled = Json::array();
  for (const auto& store : chosen) {
    if (auto r = sql_execute(ctx.conn, COMPLETE_STORE, {store}); !r) return std::move(r).take_error();
    settled.push_back(store);
  }
  // Runs after the general rows are rewritten, because the lines take their book quantities from
  // them.
  if (auto st = backfill_stocktake_entries(ctx.conn, ""); !st) return std::move(st).take_error();

  Json answer = Json::object();
  answer["success"] = true;
  answer["message"] = "تم اعتماد الجرد لعدد " + std::to_string(settled.size()) +
                      " استور: رصيد الأصناف المجرودة في المخزون العام بقى = مجموع المجرود في كل الاستورات (" +
                      std::to_string(*adopted) + " تشغيلة).";
  // Moved out only now, since the message above still needs its size.
  answer["settled_stores"] = std::move(settled);
  answer["total_adopted_records"] = *adopted;
  return answer;
}

Result<Json> stock_populate_all(ApiContext& ctx, std::string_view store_no) {
  auto resolved = resolve_store(ctx, store_no);
  if (!resolved) return std::move(resolved).take_error();
  const std::string store = std::move(*resolved);
  auto rows = sql_query_rows(ctx.conn, GENERAL_ROWS, {std::string("GENERAL")});
  if (!rows) return std::move(rows).take_error();
  auto lines = sql_query_rows(ctx.conn, STORE_LINE_KEYS, {store});
  if (!lines) return std::move(lines).take_error();
  TextSet keys;
  keys.reserve(lines->size() + rows->size());
  // Starts the set with what the store already lists. These keys must be built like those in the
  // loop, or a listed batch would be inserted twice.
  collect_code_batch_keys(*lines, keys);

  int64_t inserted = 0;
  for (const auto& row : *rows) {
    const std::string code = field_as_string(row, "product_code");
    const std::string batch = to_upper_unicode(trim_ws(field_as_string(row, "batch_number")));
    // Skips a batch the store lists, and also a second general row of the same batch: " ab1 " and
    // "AB1" both become AB1, and the row with the lower id supplies the line, since GENERAL_ROWS
    // sorts by id.
    if (!keys.insert(code_batch_key(code, batch)).second) continue;
    const Json& item_type = field_or_null(row, "item_type");
    const std::string barcode = field_as_string(row, "barcode");
    // The values follow the column order of INSERT_ZERO_LINE. The one barcode fills both barcode
    // and gtin, and is_new_batch is 0 because the batch comes from the general stock.
    auto r = sql_execute(ctx.conn, INSERT_ZERO_LINE,
                         {code, field_as_string(row, "product_name"), barcode, barcode, batch,
                          date_without_time(field_as_string(row, "expiry_date")),
                          float_to_sql_value(field_as_f64(row, "system_qty")),
                          int64_t{0}, float_to_sql_value(field_as_f64(row, "cost_price")),
                          float_to_sql_value(field_as_f64(row, "selling_price")), int64_t{0},
                          value_is_truthy(item_type) ? value_as_string(item_type) : std::string("medicine"), store});
    if (!r) return std::move(r).take_error();
    ++inserted;
  }
  // Read after the inserts, so that the answer shows the new lines.
  auto details = store_details(ctx, store, "");
  if (!details) return std::move(details).take_error();
  Json answer = Json::object();
  answer["success"] = true;
  // The total counts the general rows read, skipped ones included: 4 rows may give 2 inserted.
  answer["message"] = "تم إدراج " + std::to_string(inserted) + " باتش/بند من رصيد المخزون في جدول الجرد بنجاح (المجموع: " +
                      std::to_string(rows->size()) + " بند)";
  answer["store_details"] = std::move(*details);
  return answer;
}

}  // namespace kestov
