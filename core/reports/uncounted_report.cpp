#include "core/reports/uncounted_report.h"

#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/codes/clean_code.h"
#include "core/db/query.h"
#include "core/util/figures.h"
#include "core/reports/row_reader.h"
#include "core/stock/stores.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* STORE_ROW = "SELECT * FROM stock_stores WHERE store_no = ?";

// The counted line `se` has the batch of the general row `g`: the same
// non-empty text, or both without a batch.
#define KESTOV_SAME_BATCH                                                                      \
  "((g.batch_number IS NOT NULL AND g.batch_number != '' AND se.batch_number = g.batch_number) " \
  "OR ((g.batch_number IS NULL OR g.batch_number = '') AND (se.batch_number IS NULL OR se.batch_number = '')))"

// The general rows that a counted line (counted quantity above 0, any store)
// covers through `match`: found from the counted lines through the general
// stock's indexes, once per statement, instead of a look through all counted
// lines for every general row. CROSS JOIN keeps that order: left to itself the
// planner walks the whole general stock and looks each row up among the lines.
#define KESTOV_COVERED(match)                                                                              \
  "SELECT g.id FROM stocktake_entries se CROSS JOIN inventory_records g ON g.store_no = 'GENERAL' AND " match \
  " WHERE se.counted_qty > 0 AND " KESTOV_SAME_BATCH

// The uncounted general rows: no counted line has their product (the same
// code, or their non-empty barcode as the line's gtin or barcode) and batch.
// Each comes with the card of its code, when there is one.
#define KESTOV_UNCOUNTED_ROWS                                                                                 \
  "SELECT ir.id, ir.product_code, ir.product_name, ir.barcode, ir.batch_number, ir.expiry_date, ir.system_qty, " \
  "ir.cost_price, ir.selling_price, ir.item_type, p.code, p.name_en, p.name, p.category, p.cost_price, "        \
  "p.selling_price, p.unit_price "                                                                             \
  "FROM inventory_records ir LEFT JOIN products p ON p.code = ir.product_code "                               \
  "WHERE ir.store_no = 'GENERAL' AND ir.id NOT IN ("                                                          \
  KESTOV_COVERED("g.product_code = se.product_code") " UNION ALL "                                            \
  KESTOV_COVERED("g.barcode = se.gtin AND g.barcode != ''") " UNION ALL "                                      \
  KESTOV_COVERED("g.barcode = se.barcode AND g.barcode != ''") ")"

constexpr const char* UNCOUNTED_ROWS = KESTOV_UNCOUNTED_ROWS " ORDER BY ir.id ASC";
constexpr const char* UNCOUNTED_ROWS_OF_TYPE = KESTOV_UNCOUNTED_ROWS " AND ir.item_type = ? ORDER BY ir.id ASC";

#undef KESTOV_UNCOUNTED_ROWS
#undef KESTOV_COVERED
#undef KESTOV_SAME_BATCH

// Columns of the statement above.
enum Column {
  kId, kCode, kName, kBarcode, kBatch, kExpiry, kQty, kCost, kSale, kItemType,
  kCardCode, kCardNameEn, kCardName, kCardCategory, kCardCost, kCardSale, kCardUnitPrice,
};
constexpr int CARD_COLUMNS = kCardCode;

// Cards of the codes that find none as they stand but do once cleaned.
constexpr const char* CARDS_OF_CODES =
    "SELECT code, name_en, name, category, cost_price, selling_price, unit_price FROM products WHERE code IN ({ph})";
constexpr const char* CARD_KEYS[] = {"code", "name_en", "name", "category", "cost_price", "selling_price", "unit_price"};

constexpr const char* DEFAULT_CATEGORY = "medicine";
constexpr const char* NO_CATEGORY_KEY = "عام";

double round2(double x) { return round_finite(x, 2); }

struct CategoryTotals {
  std::string key;
  int64_t count = 0;
  double qty = 0, cost = 0, sale = 0;
};

// The parts of the answer around its items.
struct ReportFrame {
  Json store, categories_summary, stats;
};

// Builds the report, handing each item to `take` in order as it is made.
template <class TakeItem>
Result<ReportFrame> build_report(ApiContext& ctx, std::string_view store_no, std::string_view category,
                                 TakeItem&& take) {
  Db& db = ctx.conn;
  auto store = resolve_store(ctx, store_no);
  if (!store) return std::move(store).take_error();
  auto store_row = sql_query_one(db, STORE_ROW, {*store});
  if (!store_row) return std::move(store_row).take_error();

  // One general row as read, with its card fields (null where it has no card).
  struct Item {
    Json id;
    std::string code, name, barcode, batch, expiry, item_type;
    double qty, cost, sale;
    std::array<Json, 7> card;
  };
  std::vector<Item> rows;
  std::vector<SqlValue> cleaned_codes;  // codes without a card whose cleaned form may have one
  {
    std::vector<SqlValue> params;
    if (!category.empty()) params.emplace_back(std::string(category));
    auto reader = RowReader::open(db, category.empty() ? UNCOUNTED_ROWS : UNCOUNTED_ROWS_OF_TYPE, params);
    if (!reader) return std::move(reader).take_error();
    std::unordered_set<std::string> asked;
    for (;;) {
      auto more = reader->next();
      if (!more) return std::move(more).take_error();
      if (!*more) break;
      Item item{reader->json(kId), reader->text(kCode), reader->text(kName), reader->text(kBarcode),
                reader->text(kBatch), reader->text(kExpiry), std::string(), reader->number(kQty),
                reader->number(kCost), reader->number(kSale), {}};
      const Json item_type = reader->json(kItemType);
      item.item_type = value_is_truthy(item_type) ? value_as_string(item_type) : DEFAULT_CATEGORY;
      for (int c = kCardCode; c <= kCardUnitPrice; ++c) item.card[c - CARD_COLUMNS] = reader->json(c);
      if (item.card[0].is_null()) {
        std::string cleaned = clean_code_cell(item.code);
        if (!cleaned.empty() && cleaned != item.code && asked.insert(cleaned).second) {
          cleaned_codes.emplace_back(std::move(cleaned));
        }
      }
      rows.push_back(std::move(item));
    }
  }
  std::unordered_map<std::string, std::array<Json, 7>> cleaned_cards;
  if (!cleaned_codes.empty()) {
    auto cards = sql_query_in_list(db, CARDS_OF_CODES, {}, std::move(cleaned_codes), {});
    if (!cards) return std::move(cards).take_error();
    for (Json& card : *cards) {
      std::array<Json, 7> fields;
      for (std::size_t k = 0; k < fields.size(); ++k) fields[k] = std::move(card[CARD_KEYS[k]]);
      cleaned_cards.insert_or_assign(value_as_string(fields[0]), std::move(fields));
    }
  }

  int64_t item_count = 0;
  std::vector<CategoryTotals> categories;
  std::unordered_map<std::string, std::size_t> category_at;
  double sum_qty = 0, sum_cost = 0, sum_sale = 0;
  for (Item& row : rows) {
    const std::array<Json, 7>* card = row.card[0].is_null() ? nullptr : &row.card;
    if (card == nullptr) {
      if (std::string cleaned = clean_code_cell(row.code); !cleaned.empty() && cleaned != row.code) {
        if (auto it = cleaned_cards.find(cleaned); it != cleaned_cards.end()) card = &it->second;
      }
    }
    std::string item_category = std::move(row.item_type);
    double cost = row.cost;
    double sale = row.sale;
    const double qty = row.qty;
    if (card) {
      const Json& name_en = (*card)[kCardNameEn - CARD_COLUMNS];
      const Json& card_name = (*card)[kCardName - CARD_COLUMNS];
      if (value_is_truthy(name_en)) row.name = value_as_string(name_en);
      else if (row.name.empty()) row.name = value_is_truthy(card_name) ? value_as_string(card_name) : std::string();
      const Json& card_category = (*card)[kCardCategory - CARD_COLUMNS];
      if (value_is_truthy(card_category)) item_category = value_as_string(card_category);
      const Json& card_cost = (*card)[kCardCost - CARD_COLUMNS];
      if (cost == 0 && value_is_truthy(card_cost)) cost = value_as_f64(card_cost);
      if (sale == 0) {
        const Json& selling = (*card)[kCardSale - CARD_COLUMNS];
        const Json& source = value_is_truthy(selling) ? selling : (*card)[kCardUnitPrice - CARD_COLUMNS];
        if (value_is_truthy(source)) sale = value_as_f64(source);
      }
    }
    const double total_cost = round2(qty * cost);
    const double total_sale = round2(qty * sale);

    std::string key = item_category.empty() ? std::string(NO_CATEGORY_KEY) : item_category;
    Json item = Json::object();
    auto& fields = item.get_ref<Json::object_t&>();
    fields.reserve(13);
    fields.emplace_back("id", std::move(row.id));
    fields.emplace_back("product_code", std::move(row.code));
    fields.emplace_back("product_name", std::move(row.name));
    fields.emplace_back("barcode", std::move(row.barcode));
    fields.emplace_back("batch_number", to_upper_unicode(trim_ws(row.batch)));
    fields.emplace_back("expiry_date", std::move(row.expiry));
    fields.emplace_back("system_qty", json_number(qty));
    fields.emplace_back("cost_price", json_number(cost));
    fields.emplace_back("selling_price", json_number(sale));
    fields.emplace_back("total_cost", total_cost);
    fields.emplace_back("total_sale", total_sale);
    fields.emplace_back("category", std::move(item_category));
    fields.emplace_back("store_no", *store);
    take(std::move(item));
    ++item_count;

    sum_qty += qty;
    sum_cost += total_cost;
    sum_sale += total_sale;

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
  stats["total_uncounted_items"] = item_count;
  stats["total_uncounted_qty"] = round2(sum_qty);
  stats["total_uncounted_cost"] = round2(sum_cost);
  stats["total_uncounted_sale"] = round2(sum_sale);

  Json store_object;
  if (store_row->has_value()) {
    store_object = std::move(**store_row);
  } else {
    store_object = Json::object();
    store_object["store_no"] = *store;
    store_object["store_name"] = DEFAULT_STORE_NAME;
  }
  return ReportFrame{std::move(store_object), std::move(summary), std::move(stats)};
}

}  // namespace

Result<Json> uncounted_items_report(ApiContext& ctx, std::string_view store_no, std::string_view category) {
  Json items = Json::array();
  auto frame = build_report(ctx, store_no, category, [&items](Json item) { items.push_back(std::move(item)); });
  if (!frame) return std::move(frame).take_error();
  Json answer = Json::object();
  answer["store"] = std::move(frame->store);
  answer["items"] = std::move(items);
  answer["categories_summary"] = std::move(frame->categories_summary);
  answer["stats"] = std::move(frame->stats);
  return answer;
}

Result<std::string> uncounted_items_report_text(ApiContext& ctx, std::string_view store_no, std::string_view category) {
  // Each item is written as soon as it is made and then dropped, so the
  // answer never holds a tree of every item.
  std::string items = "[";
  auto frame = build_report(ctx, store_no, category, [&items](Json item) {
    if (items.size() > 1) items.push_back(',');
    items += json_text(item);
  });
  if (!frame) return std::move(frame).take_error();
  items.push_back(']');
  std::string text = "{";
  text.reserve(items.size() + 1024);
  append_json_member(text, "store", json_text(frame->store));
  append_json_member(text, "items", items);
  append_json_member(text, "categories_summary", json_text(frame->categories_summary));
  append_json_member(text, "stats", json_text(frame->stats));
  text.push_back('}');
  return text;
}

}  // namespace kestov
