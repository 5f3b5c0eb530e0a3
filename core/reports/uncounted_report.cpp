#include "core/reports/uncounted_report.h"

#include <algorithm>
#include <array>
#include <optional>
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

// The general rows, read before the answer's text is sized.
constexpr const char* GENERAL_ROW_COUNT = "SELECT COUNT(*) FROM inventory_records WHERE store_no = 'GENERAL'";
// Bytes of text made room for per general row: a little above what the usual
// item takes.
constexpr std::size_t ITEM_TEXT_ROOM = 320;

// Columns of the statement above.
enum Column {
  kId, kCode, kName, kBarcode, kBatch, kExpiry, kQty, kCost, kSale, kItemType,
  kCardCode, kCardNameEn, kCardName, kCardCategory, kCardCost, kCardSale, kCardUnitPrice,
};
constexpr int CARD_COLUMNS = kCardCode;

// The card of a code that finds none as it stands but does once cleaned.
constexpr const char* CARD_OF_CODE =
    "SELECT code, name_en, name, category, cost_price, selling_price, unit_price FROM products WHERE code = ?";

constexpr const char* DEFAULT_CATEGORY = "medicine";
constexpr const char* NO_CATEGORY_KEY = "عام";

double round2(double x) { return round_finite(x, 2); }

struct CategoryTotals {
  std::string key;
  int64_t count = 0;
  double qty = 0, cost = 0, sale = 0;
};

// The store the report is for: its number and the answer's `store` object.
struct ReportStore {
  std::string store_no;
  Json object;
};

// The parts of the answer after its items.
struct ReportTotals {
  Json categories_summary, stats;
};

Result<ReportStore> report_store(ApiContext& ctx, std::string_view store_no) {
  auto store = resolve_store(ctx, store_no);
  if (!store) return std::move(store).take_error();
  auto store_row = sql_query_one(ctx.conn, STORE_ROW, {*store});
  if (!store_row) return std::move(store_row).take_error();
  Json object;
  if (store_row->has_value()) {
    object = std::move(**store_row);
  } else {
    object = Json::object();
    object["store_no"] = *store;
    object["store_name"] = DEFAULT_STORE_NAME;
  }
  return ReportStore{std::move(*store), std::move(object)};
}

// The card fields an item may take, in the order of the card columns after
// its code: English name, name, category, cost price, selling price, unit price.
enum CardField { kCardFieldNameEn, kCardFieldName, kCardFieldCategory, kCardFieldCost, kCardFieldSale,
                 kCardFieldUnitPrice, CARD_FIELDS };
using CardFields = std::array<Json, CARD_FIELDS>;

// The card fields of the card whose code is column `code_column` of `reader`.
CardFields card_fields(const RowReader& reader, int code_column) {
  CardFields fields;
  for (int k = 0; k < CARD_FIELDS; ++k) fields[k] = reader.json(code_column + 1 + k);
  return fields;
}

// A card an item takes its fields from: the card columns of the row being
// read (each field read only when the item needs it), or a card kept apart.
class Card {
 public:
  Card(const RowReader& reader, int code_column) : reader_(&reader), code_column_(code_column) {}
  explicit Card(const CardFields& kept) : kept_(&kept) {}
  Json field(CardField k) const { return kept_ ? (*kept_)[k] : reader_->json(code_column_ + 1 + k); }

 private:
  const RowReader* reader_ = nullptr;
  int code_column_ = 0;
  const CardFields* kept_ = nullptr;
};

// The item's fields in the order they are written.
enum ItemField {
  kItemId, kItemCode, kItemName, kItemBarcode, kItemBatch, kItemExpiry, kItemQty, kItemCost, kItemSale,
  kItemTotalCost, kItemTotalSale, kItemCategory, kItemStore, ITEM_FIELDS,
};
constexpr const char* ITEM_KEYS[ITEM_FIELDS] = {
    "id", "product_code", "product_name", "barcode", "batch_number", "expiry_date", "system_qty",
    "cost_price", "selling_price", "total_cost", "total_sale", "category", "store_no"};

// Sets a text field of an item in place, keeping the room it already has.
void set_text(Json& field, std::string_view text) {
  if (field.is_string()) field.get_ref<std::string&>().assign(text);
  else field = std::string(text);
}

// Builds the report, handing each item to `take` in id order as it is read.
// The item is filled in place row after row: `take` may move it away (the
// next row then makes a new one) or only read it.
template <class TakeItem>
Result<ReportTotals> build_report(ApiContext& ctx, const std::string& store, std::string_view category,
                                  TakeItem&& take) {
  Db& db = ctx.conn;

  std::vector<SqlValue> params;
  if (!category.empty()) params.emplace_back(std::string(category));
  auto reader = RowReader::open(db, category.empty() ? UNCOUNTED_ROWS : UNCOUNTED_ROWS_OF_TYPE, params);
  if (!reader) return std::move(reader).take_error();
  // Cards found by cleaned code, looked up once per cleaned code while the
  // rows are read (few rows need one).
  std::unordered_map<std::string, std::optional<CardFields>> cleaned_cards;
  auto card_of_cleaned = [&](const std::string& cleaned) -> Result<const CardFields*> {
    auto [at, fresh] = cleaned_cards.try_emplace(cleaned);
    if (fresh) {
      const std::vector<SqlValue> code{cleaned};
      auto card = RowReader::open(db, CARD_OF_CODE, code);
      if (!card) return std::move(card).take_error();
      auto found = card->next();
      if (!found) return std::move(found).take_error();
      if (*found) at->second = card_fields(*card, 0);
    }
    return at->second ? &*at->second : nullptr;
  };

  Json item;
  std::string code, name, batch, item_category;
  int64_t item_count = 0;
  std::vector<CategoryTotals> categories;
  std::unordered_map<std::string, std::size_t> category_at;
  double sum_qty = 0, sum_cost = 0, sum_sale = 0;
  for (;;) {
    auto more = reader->next();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    code = reader->text(kCode);
    name = reader->text(kName);
    const Json item_type = reader->json(kItemType);
    item_category = value_is_truthy(item_type) ? value_as_string(item_type) : DEFAULT_CATEGORY;
    double cost = reader->number(kCost);
    double sale = reader->number(kSale);
    const double qty = reader->number(kQty);

    std::optional<Card> card;
    if (!reader->json(kCardCode).is_null()) {
      card.emplace(*reader, kCardCode);
    } else if (std::string cleaned = clean_code_cell(code); !cleaned.empty() && cleaned != code) {
      auto found = card_of_cleaned(cleaned);
      if (!found) return std::move(found).take_error();
      if (*found) card.emplace(**found);
    }
    if (card) {
      if (const Json name_en = card->field(kCardFieldNameEn); value_is_truthy(name_en)) {
        name = value_as_string(name_en);
      } else if (name.empty()) {
        const Json card_name = card->field(kCardFieldName);
        name = value_is_truthy(card_name) ? value_as_string(card_name) : std::string();
      }
      if (const Json card_category = card->field(kCardFieldCategory); value_is_truthy(card_category)) {
        item_category = value_as_string(card_category);
      }
      if (cost == 0) {
        if (const Json card_cost = card->field(kCardFieldCost); value_is_truthy(card_cost)) cost = value_as_f64(card_cost);
      }
      if (sale == 0) {
        const Json selling = card->field(kCardFieldSale);
        const Json source = value_is_truthy(selling) ? selling : card->field(kCardFieldUnitPrice);
        if (value_is_truthy(source)) sale = value_as_f64(source);
      }
    }
    const double total_cost = round2(qty * cost);
    const double total_sale = round2(qty * sale);

    if (!item.is_object() || item.size() != ITEM_FIELDS) {
      item = Json::object();
      auto& fresh = item.get_ref<Json::object_t&>();
      fresh.reserve(ITEM_FIELDS);
      for (const char* key : ITEM_KEYS) fresh.emplace_back(key, nullptr);
    }
    auto& fields = item.get_ref<Json::object_t&>();
    auto field = [&fields](ItemField f) -> Json& { return (fields.begin() + f)->second; };
    field(kItemId) = reader->json(kId);
    set_text(field(kItemCode), code);
    set_text(field(kItemName), name);
    set_text(field(kItemBarcode), reader->text(kBarcode));
    batch = reader->text(kBatch);
    set_text(field(kItemBatch), to_upper_unicode(trim_ws(batch)));
    set_text(field(kItemExpiry), reader->text(kExpiry));
    field(kItemQty) = json_number(qty);
    field(kItemCost) = json_number(cost);
    field(kItemSale) = json_number(sale);
    field(kItemTotalCost) = total_cost;
    field(kItemTotalSale) = total_sale;
    set_text(field(kItemCategory), item_category);
    set_text(field(kItemStore), store);
    take(item);
    ++item_count;

    sum_qty += qty;
    sum_cost += total_cost;
    sum_sale += total_sale;

    const std::string_view key = item_category.empty() ? std::string_view(NO_CATEGORY_KEY) : item_category;
    auto at = category_at.find(std::string(key));
    if (at == category_at.end()) {
      at = category_at.emplace(std::string(key), categories.size()).first;
      categories.push_back(CategoryTotals{std::string(key)});
    }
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

  return ReportTotals{std::move(summary), std::move(stats)};
}

}  // namespace

Result<Json> uncounted_items_report(ApiContext& ctx, std::string_view store_no, std::string_view category) {
  auto store = report_store(ctx, store_no);
  if (!store) return std::move(store).take_error();
  Json items = Json::array();
  auto totals = build_report(ctx, store->store_no, category, [&items](Json& item) { items.push_back(std::move(item)); });
  if (!totals) return std::move(totals).take_error();
  Json answer = Json::object();
  answer["store"] = std::move(store->object);
  answer["items"] = std::move(items);
  answer["categories_summary"] = std::move(totals->categories_summary);
  answer["stats"] = std::move(totals->stats);
  return answer;
}

Result<std::string> uncounted_items_report_text(ApiContext& ctx, std::string_view store_no, std::string_view category) {
  auto store = report_store(ctx, store_no);
  if (!store) return std::move(store).take_error();
  auto rows = sql_query_scalar(ctx.conn, GENERAL_ROW_COUNT);
  if (!rows) return std::move(rows).take_error();
  // Each item is written onto the answer as soon as it is read, so the answer
  // never holds a tree of every item nor a second copy of their text. Room
  // for the usual item is made once, instead of the text growing and moving.
  std::string text = "{";
  text.reserve(static_cast<std::size_t>(std::max<int64_t>(0, *rows)) * ITEM_TEXT_ROOM + 1024);
  append_json_member(text, "store", json_text(store->object));
  text += ",\"items\":[";
  const std::size_t first_item = text.size();
  // The dump that json_text makes, written straight onto the end of `text`.
  nlohmann::detail::serializer<Json> write(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                           Json::error_handler_t::replace);
  auto totals = build_report(ctx, store->store_no, category, [&](const Json& item) {
    if (text.size() > first_item) text.push_back(',');
    write.dump(item, false, false, 0);
  });
  if (!totals) return std::move(totals).take_error();
  text.push_back(']');
  append_json_member(text, "categories_summary", json_text(totals->categories_summary));
  append_json_member(text, "stats", json_text(totals->stats));
  text.push_back('}');
  return text;
}

}  // namespace kestov
