#include "core/reports/uncounted_report.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/codes/clean_code.h"
#include "core/db/query.h"
#include "core/util/figures.h"
#include "core/stock/stores.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* kStoreRow = "SELECT * FROM stock_stores WHERE store_no = ?";

// The counted line `se` has the batch of the general row `row`: the same
// non-empty text, or both without a batch.
#define KESTOV_SAME_BATCH(row)                                                                              \
  "((" row ".batch_number IS NOT NULL AND " row ".batch_number != '' AND se.batch_number = " row ".batch_number) " \
  "OR ((" row ".batch_number IS NULL OR " row ".batch_number = '') AND (se.batch_number IS NULL OR se.batch_number = '')))"

// The general rows whose non-empty barcode is a counted line's gtin or barcode,
// with the same batch: found from the counted lines through the general
// stock's barcode index, once per statement.
#define KESTOV_COVERED_BY_BARCODE(line_column)                                                         \
  "SELECT g.id FROM stocktake_entries se JOIN inventory_records g ON g.store_no = 'GENERAL' AND g.barcode = " \
  line_column " WHERE se.counted_qty > 0 AND g.barcode IS NOT NULL AND g.barcode != '' AND " KESTOV_SAME_BATCH("g")

// A general row is covered when some counted line of any store has its
// product (the same code, or the row's barcode as the line's gtin or
// barcode), its batch and a counted quantity above 0. The code test looks the
// lines up per row through their code index; the barcode test collects the
// covered rows once instead of scanning every line for every row.
#define KESTOV_UNCOUNTED_ROWS                                                                            \
  "SELECT ir.* FROM inventory_records ir WHERE ir.store_no = 'GENERAL' "                                \
  "AND NOT EXISTS (SELECT 1 FROM stocktake_entries se WHERE se.product_code = ir.product_code AND "       \
  KESTOV_SAME_BATCH("ir") " AND se.counted_qty > 0) "                                                    \
  "AND ir.id NOT IN (" KESTOV_COVERED_BY_BARCODE("se.gtin") " UNION ALL " KESTOV_COVERED_BY_BARCODE("se.barcode") ")"

constexpr const char* kUncountedRows = KESTOV_UNCOUNTED_ROWS " ORDER BY ir.id ASC";
constexpr const char* kUncountedRowsOfType = KESTOV_UNCOUNTED_ROWS " AND ir.item_type = ? ORDER BY ir.id ASC";

#undef KESTOV_UNCOUNTED_ROWS
#undef KESTOV_COVERED_BY_BARCODE
#undef KESTOV_SAME_BATCH

constexpr const char* kCardsOfCodes =
    "SELECT code, name_en, name, category, cost_price, selling_price, unit_price FROM products WHERE code IN ({ph})";

constexpr const char* kDefaultCategory = "medicine";
constexpr const char* kNoCategoryKey = "عام";

double round2(double x) { return round_finite(x, 2); }

struct CategoryTotals {
  std::string key;
  int64_t count = 0;
  double qty = 0, cost = 0, sale = 0;
};

}  // namespace

Result<Json> uncounted_items_report(ApiContext& ctx, std::string_view store_no, std::string_view category) {
  Db& db = ctx.conn;
  auto store = resolve_store(ctx, store_no);
  if (!store) return std::move(store).take_error();
  auto store_row = sql_query_one(db, kStoreRow, {*store});
  if (!store_row) return std::move(store_row).take_error();

  auto rows = category.empty() ? sql_query_rows(db, kUncountedRows)
                               : sql_query_rows(db, kUncountedRowsOfType, {std::string(category)});
  if (!rows) return std::move(rows).take_error();

  // Each row's code as stored, then its cleaned form, each once.
  std::vector<std::string> row_codes;
  row_codes.reserve(rows->size());
  std::vector<SqlValue> codes;
  {
    std::unordered_set<std::string> seen;
    for (const Json& row : *rows) {
      std::string code = field_as_string(row, "product_code");
      if (seen.insert(code).second) codes.emplace_back(code);
      std::string cleaned = clean_code_cell(code);
      if (!cleaned.empty() && seen.insert(cleaned).second) codes.emplace_back(std::move(cleaned));
      row_codes.push_back(std::move(code));
    }
  }
  auto card_rows = sql_query_in_list(db, kCardsOfCodes, {}, std::move(codes), {});
  if (!card_rows) return std::move(card_rows).take_error();
  std::unordered_map<std::string, const Json*> cards;
  for (const Json& card : *card_rows) cards.insert_or_assign(field_as_string(card, "code"), &card);

  Json items = Json::array();
  std::vector<CategoryTotals> categories;
  std::unordered_map<std::string, std::size_t> category_at;
  double sum_qty = 0, sum_cost = 0, sum_sale = 0;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const Json& row = (*rows)[i];
    const std::string& code = row_codes[i];
    const Json* card = nullptr;
    if (auto it = cards.find(code); it != cards.end()) {
      card = it->second;
    } else if (std::string cleaned = clean_code_cell(code); !cleaned.empty() && cleaned != code) {
      if (auto again = cards.find(cleaned); again != cards.end()) card = again->second;
    }

    std::string name = field_as_string(row, "product_name");
    const Json& item_type = field_or_null(row, "item_type");
    std::string item_category = value_is_truthy(item_type) ? value_as_string(item_type) : kDefaultCategory;
    double cost = field_as_f64(row, "cost_price");
    double sale = field_as_f64(row, "selling_price");
    const double qty = field_as_f64(row, "system_qty");
    if (card) {
      const Json& name_en = field_or_null(*card, "name_en");
      const Json& card_name = field_or_null(*card, "name");
      if (value_is_truthy(name_en)) name = value_as_string(name_en);
      else if (name.empty()) name = value_is_truthy(card_name) ? value_as_string(card_name) : std::string();
      const Json& card_category = field_or_null(*card, "category");
      if (value_is_truthy(card_category)) item_category = value_as_string(card_category);
      const Json& card_cost = field_or_null(*card, "cost_price");
      if (cost == 0 && value_is_truthy(card_cost)) cost = value_as_f64(card_cost);
      if (sale == 0) {
        const Json& selling = field_or_null(*card, "selling_price");
        const Json& source = value_is_truthy(selling) ? selling : field_or_null(*card, "unit_price");
        if (value_is_truthy(source)) sale = value_as_f64(source);
      }
    }
    const double total_cost = round2(qty * cost);
    const double total_sale = round2(qty * sale);

    Json item = Json::object();
    item["id"] = field_or_null(row, "id");
    item["product_code"] = code;
    item["product_name"] = name;
    item["barcode"] = field_as_string(row, "barcode");
    item["batch_number"] = to_upper_unicode(trim_ws(field_as_string(row, "batch_number")));
    item["expiry_date"] = field_as_string(row, "expiry_date");
    item["system_qty"] = json_number(qty);
    item["cost_price"] = json_number(cost);
    item["selling_price"] = json_number(sale);
    item["total_cost"] = total_cost;
    item["total_sale"] = total_sale;
    item["category"] = item_category;
    item["store_no"] = *store;
    items.push_back(std::move(item));

    sum_qty += qty;
    sum_cost += total_cost;
    sum_sale += total_sale;

    std::string key = item_category.empty() ? std::string(kNoCategoryKey) : item_category;
    auto [at, fresh] = category_at.try_emplace(key, categories.size());
    if (fresh) categories.push_back(CategoryTotals{std::move(key)});
    CategoryTotals& totals = categories[at->second];
    totals.count += 1;
    totals.qty = round2(totals.qty + qty);
    totals.cost = round2(totals.cost + total_cost);
    totals.sale = round2(totals.sale + total_sale);
  }

  Json summary = Json::object();
  for (const CategoryTotals& c : categories) {
    Json entry = Json::object();
    entry["count"] = c.count;
    entry["qty"] = c.qty;
    entry["cost"] = c.cost;
    entry["sale"] = c.sale;
    summary[c.key] = std::move(entry);
  }
  Json stats = Json::object();
  stats["total_uncounted_items"] = static_cast<int64_t>(items.size());
  stats["total_uncounted_qty"] = round2(sum_qty);
  stats["total_uncounted_cost"] = round2(sum_cost);
  stats["total_uncounted_sale"] = round2(sum_sale);

  Json store_object;
  if (store_row->has_value()) {
    store_object = std::move(**store_row);
  } else {
    store_object = Json::object();
    store_object["store_no"] = *store;
    store_object["store_name"] = kDefaultStoreName;
  }
  Json answer = Json::object();
  answer["store"] = std::move(store_object);
  answer["items"] = std::move(items);
  answer["categories_summary"] = std::move(summary);
  answer["stats"] = std::move(stats);
  return answer;
}

}  // namespace kestov
