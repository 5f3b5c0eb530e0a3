#include "core/reports/uncounted_report.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/codes/clean_code.h"
#include "core/db/query.h"
#include "core/util/json_text_writer.h"
#include "core/util/large_text.h"
#include "core/util/figures.h"
#include "core/reports/row_reader.h"
#include "core/stock/stores.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* STORE_ROW = "SELECT * FROM stock_stores WHERE store_no = ?";

// The general rows with the card of their code, when there is one, in id
// order; those that a counted line covers are left out as they are read.
#define KESTOV_GENERAL_ROWS                                                                                   \
  "SELECT ir.id, ir.product_code, ir.product_name, ir.barcode, ir.batch_number, ir.expiry_date, ir.system_qty, " \
  "ir.cost_price, ir.selling_price, ir.item_type, p.code, p.name_en, p.name, p.category, p.cost_price, "        \
  "p.selling_price, p.unit_price "                                                                             \
  "FROM inventory_records ir LEFT JOIN products p ON p.code = ir.product_code WHERE ir.store_no = 'GENERAL'"

constexpr const char* GENERAL_ROWS = KESTOV_GENERAL_ROWS " ORDER BY ir.id ASC";
constexpr const char* GENERAL_ROWS_OF_TYPE = KESTOV_GENERAL_ROWS " AND ir.item_type = ? ORDER BY ir.id ASC";

#undef KESTOV_GENERAL_ROWS

// The counted lines (counted quantity above 0, any store): the products and
// batches they cover.
constexpr const char* COUNTED_LINES =
    "SELECT product_code, gtin, barcode, batch_number FROM stocktake_entries WHERE counted_qty > 0";
enum CountedColumn { kCountedCode, kCountedGtin, kCountedBarcode, kCountedBatch };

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

// What the counted lines cover, compared as the engine compares these text
// columns: a text equals the same text only, a blob the same blob, NULL
// nothing. A general row is covered by a line of the same code, or whose gtin
// or barcode is the row's non-empty barcode, with the same batch: the same
// non-empty value, or both without one (NULL or empty text).
class CoveredProducts {
 public:
  static Result<CoveredProducts> read(Db& db) {
    CoveredProducts covered;
    auto lines = RowReader::open(db, COUNTED_LINES);
    if (!lines) return std::move(lines).take_error();
    for (;;) {
      auto more = lines->next();
      if (!more) return std::move(more).take_error();
      if (!*more) break;
      covered.add(*lines, kLinkCode, kCountedCode, kCountedBatch);
      covered.add(*lines, kLinkBarcode, kCountedGtin, kCountedBatch);
      covered.add(*lines, kLinkBarcode, kCountedBarcode, kCountedBatch);
    }
    return covered;
  }

  // Whether a counted line covers the general row being read.
  bool covers(const RowReader& row) {
    if (key(probe_, kLinkCode, row, kCode, kBatch) && keys_.contains(probe_)) return true;
    return !empty_batch_or_barcode(row, kBarcode) && key(probe_, kLinkBarcode, row, kBarcode, kBatch) &&
           keys_.contains(probe_);
  }

 private:
  enum Link : char { kLinkCode = 'C', kLinkBarcode = 'G' };

  // NULL or an empty text: what the statements took for "no batch" and "no barcode".
  static bool empty_batch_or_barcode(const RowReader& row, int col) {
    const int type = row.type(col);
    return type == SQLITE_NULL || (type == SQLITE_TEXT && row.raw_bytes(col).empty());
  }
  // Appends the value's kind, length and bytes; false for NULL, which equals nothing.
  static bool append_value(std::string& out, const RowReader& row, int col) {
    std::string_view bytes;
    std::string number;
    switch (row.type(col)) {
      case SQLITE_TEXT: out.push_back('T'); bytes = row.raw_bytes(col); break;
      case SQLITE_BLOB: out.push_back('B'); bytes = row.raw_bytes(col); break;
      case SQLITE_NULL: return false;
      default: {
        // A text column holds no number, but a number equals any number of the same value.
        const double value = row.number(col) == 0 ? 0.0 : row.number(col);  // -0 equals 0
        number.assign(reinterpret_cast<const char*>(&value), sizeof value);
        out.push_back('N');
        bytes = number;
      }
    }
    const auto size = static_cast<std::uint32_t>(bytes.size());
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out.append(bytes);
    return true;
  }
  // The key of a product value and its batch; false when the value is NULL.
  static bool key(std::string& out, Link link, const RowReader& row, int value_col, int batch_col) {
    out.assign(1, static_cast<char>(link));
    if (!append_value(out, row, value_col)) return false;
    if (empty_batch_or_barcode(row, batch_col)) out.push_back('E');
    else append_value(out, row, batch_col);
    return true;
  }
  void add(const RowReader& line, Link link, int value_col, int batch_col) {
    if (key(probe_, link, line, value_col, batch_col)) keys_.insert(probe_);
  }

  std::unordered_set<std::string> keys_;
  std::string probe_;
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

// One item as its row gives it: the texts and figures worked out from the row
// and its card. Its id, barcode and expiry are taken from the row as they stand.
struct Item {
  std::string code, name, batch, category;
  double qty = 0, cost = 0, sale = 0, total_cost = 0, total_sale = 0;
};

// The item as a JSON object, its fields in the order they are written.
Json item_json(const Item& item, const RowReader& row, const std::string& store) {
  Json object = Json::object();
  auto& fields = object.get_ref<Json::object_t&>();
  fields.reserve(ITEM_FIELDS);
  fields.emplace_back(ITEM_KEYS[kItemId], row.json(kId));
  fields.emplace_back(ITEM_KEYS[kItemCode], item.code);
  fields.emplace_back(ITEM_KEYS[kItemName], item.name);
  fields.emplace_back(ITEM_KEYS[kItemBarcode], row.text(kBarcode));
  fields.emplace_back(ITEM_KEYS[kItemBatch], item.batch);
  fields.emplace_back(ITEM_KEYS[kItemExpiry], row.text(kExpiry));
  fields.emplace_back(ITEM_KEYS[kItemQty], json_number(item.qty));
  fields.emplace_back(ITEM_KEYS[kItemCost], json_number(item.cost));
  fields.emplace_back(ITEM_KEYS[kItemSale], json_number(item.sale));
  fields.emplace_back(ITEM_KEYS[kItemTotalCost], item.total_cost);
  fields.emplace_back(ITEM_KEYS[kItemTotalSale], item.total_sale);
  fields.emplace_back(ITEM_KEYS[kItemCategory], item.category);
  fields.emplace_back(ITEM_KEYS[kItemStore], store);
  return object;
}

// Writes the item as json_text(item_json(...)) would, from the row's cells and
// the item's own values, without the object. `keys` holds each field's key
// written with its punctuation; `store_text` the store number as written.
void write_item(JsonTextWriter& w, const std::array<std::string, ITEM_FIELDS>& keys, const std::string& store_text,
                const Item& item, const RowReader& row) {
  std::string& out = w.out();
  auto text_cell = [&](int col) {
    if (row.holds_text(col)) w.text(row.raw_text(col));
    else w.text(row.text(col));
  };
  out.append(keys[kItemId]);
  w.value(row.json(kId));
  out.append(keys[kItemCode]);
  w.text(item.code);
  out.append(keys[kItemName]);
  w.text(item.name);
  out.append(keys[kItemBarcode]);
  text_cell(kBarcode);
  out.append(keys[kItemBatch]);
  w.text(item.batch);
  out.append(keys[kItemExpiry]);
  text_cell(kExpiry);
  out.append(keys[kItemQty]);
  w.value(json_number(item.qty));
  out.append(keys[kItemCost]);
  w.value(json_number(item.cost));
  out.append(keys[kItemSale]);
  w.value(json_number(item.sale));
  out.append(keys[kItemTotalCost]);
  w.value(Json(item.total_cost));
  out.append(keys[kItemTotalSale]);
  w.value(Json(item.total_sale));
  out.append(keys[kItemCategory]);
  w.text(item.category);
  out.append(keys[kItemStore]);
  out.append(store_text);
  out.push_back('}');
}

// Builds the report, handing each item and its row to `take` in id order as
// it is read. The item is filled in place row after row.
template <class TakeItem>
Result<ReportTotals> build_report(ApiContext& ctx, std::string_view category, TakeItem&& take) {
  Db& db = ctx.conn;

  std::vector<SqlValue> params;
  if (!category.empty()) params.emplace_back(std::string(category));
  auto covered = CoveredProducts::read(db);
  if (!covered) return std::move(covered).take_error();
  auto reader = RowReader::open(db, category.empty() ? GENERAL_ROWS : GENERAL_ROWS_OF_TYPE, params);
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

  Item item;
  int64_t item_count = 0;
  std::vector<CategoryTotals> categories;
  std::unordered_map<std::string, std::size_t> category_at;
  double sum_qty = 0, sum_cost = 0, sum_sale = 0;
  for (;;) {
    auto more = reader->next();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    if (covered->covers(*reader)) continue;
    item.code = reader->text(kCode);
    item.name = reader->text(kName);
    const Json item_type = reader->json(kItemType);
    item.category = value_is_truthy(item_type) ? value_as_string(item_type) : DEFAULT_CATEGORY;
    item.cost = reader->number(kCost);
    item.sale = reader->number(kSale);
    item.qty = reader->number(kQty);

    std::optional<Card> card;
    if (!reader->json(kCardCode).is_null()) {
      card.emplace(*reader, kCardCode);
    } else if (std::string cleaned = clean_code_cell(item.code); !cleaned.empty() && cleaned != item.code) {
      auto found = card_of_cleaned(cleaned);
      if (!found) return std::move(found).take_error();
      if (*found) card.emplace(**found);
    }
    if (card) {
      if (const Json name_en = card->field(kCardFieldNameEn); value_is_truthy(name_en)) {
        item.name = value_as_string(name_en);
      } else if (item.name.empty()) {
        const Json card_name = card->field(kCardFieldName);
        item.name = value_is_truthy(card_name) ? value_as_string(card_name) : std::string();
      }
      if (const Json card_category = card->field(kCardFieldCategory); value_is_truthy(card_category)) {
        item.category = value_as_string(card_category);
      }
      if (item.cost == 0) {
        if (const Json card_cost = card->field(kCardFieldCost); value_is_truthy(card_cost)) item.cost = value_as_f64(card_cost);
      }
      if (item.sale == 0) {
        const Json selling = card->field(kCardFieldSale);
        const Json source = value_is_truthy(selling) ? selling : card->field(kCardFieldUnitPrice);
        if (value_is_truthy(source)) item.sale = value_as_f64(source);
      }
    }
    item.batch = to_upper_unicode(trim_ws(reader->text(kBatch)));
    item.total_cost = round2(item.qty * item.cost);
    item.total_sale = round2(item.qty * item.sale);
    const double qty = item.qty, total_cost = item.total_cost, total_sale = item.total_sale;
    const std::string& item_category = item.category;
    take(item, *reader);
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
  auto totals = build_report(ctx, category, [&](const Item& item, const RowReader& row) {
    items.push_back(item_json(item, row, store->store_no));
  });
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
  std::string text;
  reserve_large_text(text, static_cast<std::size_t>(std::max<int64_t>(0, *rows)) * ITEM_TEXT_ROOM + 1024);
  JsonTextWriter w(text);
  text.append("{\"store\":");
  w.value(store->object);
  text.append(",\"items\":[");
  // Each key with the punctuation before it, the first opening the item.
  std::array<std::string, ITEM_FIELDS> keys;
  for (int f = 0; f < ITEM_FIELDS; ++f) keys[f] = (f == 0 ? "{" : ",") + json_text(Json(ITEM_KEYS[f])) + ":";
  const std::string store_text = json_text(Json(store->store_no));
  const std::size_t first_item = text.size();
  auto totals = build_report(ctx, category, [&](const Item& item, const RowReader& row) {
    if (text.size() > first_item) text.push_back(',');
    write_item(w, keys, store_text, item, row);
  });
  if (!totals) return std::move(totals).take_error();
  text.append("],\"categories_summary\":");
  w.value(totals->categories_summary);
  text.append(",\"stats\":");
  w.value(totals->stats);
  text.push_back('}');
  return text;
}

}  // namespace kestov
