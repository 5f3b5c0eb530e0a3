#include "core/reports/uncounted_report.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string_view>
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
// Threads at most that write the items of the answer's pieces besides the one
// reading the rows (four readers may each be writing a report).
constexpr std::size_t MAX_PIECE_WRITERS = 3;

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

// A set of texts asked for far more often than it is filled: the texts lie
// one after another in one buffer and a table open at every other slot holds
// each one's hash and place, so that a text that is not there is mostly told
// by one slot of the table, without following a node per entry.
class FlatTextSet {
 public:
  void insert(std::string_view text) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = hash_of(text);
    Slot* slot = find_slot(text, hash);
    if (slot->hash != 0) return;
    *slot = Slot{hash, offsets_.size()};
    offsets_.push_back(texts_.size());
    texts_.append(text);
    ++count_;
  }
  bool contains(std::string_view text) const {
    if (count_ == 0) return false;
    return find_slot(text, hash_of(text))->hash != 0;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: empty
    std::size_t text = 0;    // index into offsets_
  };
  static std::uint64_t hash_of(std::string_view text) {
    const std::uint64_t hash = std::hash<std::string_view>{}(text);
    return hash == 0 ? 1 : hash;
  }
  std::string_view text_at(std::size_t index) const {
    const std::size_t begin = offsets_[index];
    const std::size_t end = index + 1 < offsets_.size() ? offsets_[index + 1] : texts_.size();
    return std::string_view(texts_).substr(begin, end - begin);
  }
  // The slot holding `text`, or the empty slot where it would go.
  Slot* find_slot(std::string_view text, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.hash == 0 || (slot.hash == hash && text_at(slot.text) == text)) return const_cast<Slot*>(&slot);
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.hash == 0) continue;
      std::size_t at = slot.hash & mask;
      while (slots_[at].hash != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::size_t> offsets_;
  std::string texts_;
  std::size_t count_ = 0;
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

  FlatTextSet keys_;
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

// The cells of the rows of one piece of the answer, copied out of the
// statement as they are read so that their items can be made and written on
// another thread while the next rows are read. Filled by one thread, then
// handed whole to another; never used by two at once.
class RowPiece {
 public:
  // The columns copied: the row's and its card's.
  static constexpr int COLUMNS = kCardUnitPrice + 1;
  // Bytes of their texts made room for per row: a little above the usual.
  static constexpr std::size_t ROW_TEXT_ROOM = 192;

  // The row's cells, read as the RowReader read them.
  class Row {
   public:
    Row(const RowPiece& piece, std::size_t row) : piece_(&piece), first_(row * COLUMNS) {}
    CellValue cell(int col) const { return piece_->cell(first_ + static_cast<std::size_t>(col)); }
    Json json(int col) const { return cell(col).json(); }
    std::string text(int col) const { return cell(col).text(); }
    double number(int col) const { return cell(col).number(); }
    bool holds_text(int col) const { return cell(col).type == SQLITE_TEXT; }
    std::string_view raw_text(int col) const { return cell(col).bytes; }

   private:
    const RowPiece* piece_;
    std::size_t first_;
  };

  // Makes room for `rows` rows of the usual size.
  void reserve(std::size_t rows) {
    cells_.reserve(rows * COLUMNS);
    bytes_.reserve(rows * ROW_TEXT_ROOM);
    cleaned_cards_.reserve(rows);
  }

  void add(const RowReader& row, const CardFields* cleaned_card) {
    for (int col = 0; col < COLUMNS; ++col) {
      const CellValue value = row.cell(col);
      Stored stored{value.type, 0, {}};
      switch (value.type) {
        case SQLITE_INTEGER: stored.integer = value.integer; break;
        case SQLITE_FLOAT: stored.real = value.real; break;
        case SQLITE_TEXT:
          stored.offset = bytes_.size();
          stored.size = static_cast<std::uint32_t>(value.bytes.size());
          bytes_.append(value.bytes);
          break;
        default: break;  // a blob reads as NULL
      }
      cells_.push_back(stored);
    }
    cleaned_cards_.push_back(cleaned_card);
  }
  std::size_t rows() const { return cleaned_cards_.size(); }
  Row row(std::size_t i) const { return Row(*this, i); }
  const CardFields* cleaned_card(std::size_t i) const { return cleaned_cards_[i]; }

 private:
  struct Stored {
    int type;
    std::uint32_t size;
    union {
      std::int64_t integer;
      double real;
      std::size_t offset;
    };
  };
  CellValue cell(std::size_t at) const {
    const Stored& stored = cells_[at];
    CellValue value;
    value.type = stored.type;
    switch (stored.type) {
      case SQLITE_INTEGER: value.integer = stored.integer; break;
      case SQLITE_FLOAT: value.real = stored.real; break;
      case SQLITE_TEXT: value.bytes = std::string_view(bytes_).substr(stored.offset, stored.size); break;
      default: value.type = SQLITE_NULL; break;
    }
    return value;
  }

  std::vector<Stored> cells_;
  std::string bytes_;
  std::vector<const CardFields*> cleaned_cards_;
};

// A card an item takes its fields from: the card columns of its row (each
// field read only when the item needs it), or a card kept apart.
template <class Row>
class Card {
 public:
  explicit Card(const Row& row) : row_(&row) {}
  explicit Card(const CardFields& kept) : kept_(&kept) {}
  Json field(CardField k) const { return kept_ ? (*kept_)[k] : row_->json(kCardCode + 1 + k); }

 private:
  const Row* row_ = nullptr;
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

// Fills `item` from its row and its card: the card of the row's own code
// when the row has one, else `cleaned_card` (the card of its cleaned code, or
// none).
template <class Row>
void fill_item(Item& item, const Row& row, const CardFields* cleaned_card) {
  item.code = row.text(kCode);
  item.name = row.text(kName);
  const Json item_type = row.json(kItemType);
  item.category = value_is_truthy(item_type) ? value_as_string(item_type) : DEFAULT_CATEGORY;
  item.cost = row.number(kCost);
  item.sale = row.number(kSale);
  item.qty = row.number(kQty);

  std::optional<Card<Row>> card;
  if (!row.cell(kCardCode).reads_as_null()) card.emplace(row);
  else if (cleaned_card) card.emplace(*cleaned_card);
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
  item.batch = to_upper_unicode(trim_ws(row.text(kBatch)));
  item.total_cost = round2(item.qty * item.cost);
  item.total_sale = round2(item.qty * item.sale);
}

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

// Each item key written with its punctuation (the first opening the item),
// and the store number as written.
struct ItemKeys {
  std::array<std::string, ITEM_FIELDS> keys;
  std::string store_text;
};

ItemKeys item_keys(const std::string& store) {
  ItemKeys out;
  for (int f = 0; f < ITEM_FIELDS; ++f) {
    out.keys[f] = f == 0 ? "{" : ",";
    out.keys[f].append(json_text(Json(ITEM_KEYS[f]))).push_back(':');
  }
  out.store_text = json_text(Json(store));
  return out;
}

// Writes the item as json_text(item_json(...)) would, from the row's cells and
// the item's own values, without the object.
template <class Row>
void write_item(JsonTextWriter& w, const ItemKeys& written, const Item& item, const Row& row) {
  std::string& out = w.out();
  const auto& keys = written.keys;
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
  out.append(written.store_text);
  out.push_back('}');
}

// What an item adds to the totals.
struct ItemFigures {
  std::string category;
  double qty = 0, total_cost = 0, total_sale = 0;
};

// The totals after the items, added up item after item in id order (each
// category's sums are rounded at every step, so the order matters).
class ReportTally {
 public:
  void add(const ItemFigures& item) {
    ++item_count_;
    sum_qty_ += item.qty;
    sum_cost_ += item.total_cost;
    sum_sale_ += item.total_sale;
    const std::string_view key = item.category.empty() ? std::string_view(NO_CATEGORY_KEY) : item.category;
    auto at = category_at_.find(std::string(key));
    if (at == category_at_.end()) {
      at = category_at_.emplace(std::string(key), categories_.size()).first;
      categories_.push_back(CategoryTotals{std::string(key)});
    }
    CategoryTotals& totals = categories_[at->second];
    totals.count += 1;
    totals.qty = round2(totals.qty + item.qty);
    totals.cost = round2(totals.cost + item.total_cost);
    totals.sale = round2(totals.sale + item.total_sale);
  }

  ReportTotals totals() const {
    Json summary = Json::object();
    for (const CategoryTotals& c : categories_) {
      Json entry = Json::object();
      entry["count"] = c.count;
      entry["qty"] = c.qty;
      entry["cost"] = c.cost;
      entry["sale"] = c.sale;
      summary[c.key] = std::move(entry);
    }
    Json stats = Json::object();
    stats["total_uncounted_items"] = item_count_;
    stats["total_uncounted_qty"] = round2(sum_qty_);
    stats["total_uncounted_cost"] = round2(sum_cost_);
    stats["total_uncounted_sale"] = round2(sum_sale_);
    return ReportTotals{std::move(summary), std::move(stats)};
  }

 private:
  int64_t item_count_ = 0;
  double sum_qty_ = 0, sum_cost_ = 0, sum_sale_ = 0;
  std::vector<CategoryTotals> categories_;
  std::unordered_map<std::string, std::size_t> category_at_;
};

// Cards found by cleaned code, by that code (none when it finds none). An
// entry's place never moves while the map lives.
using CleanedCards = std::unordered_map<std::string, std::optional<CardFields>>;

// Reads the general rows that no counted line covers, in id order, handing
// each to `take` with the card of its cleaned code when it needs one (its
// own code finds no card), or null. Those cards are looked up once per
// cleaned code as the rows are read (few rows need one) and kept in
// `cleaned_cards`, which must outlive every use of them.
template <class TakeRow>
Status read_uncounted_rows(Db& db, std::string_view category, CleanedCards& cleaned_cards, TakeRow&& take) {
  std::vector<SqlValue> params;
  if (!category.empty()) params.emplace_back(std::string(category));
  auto covered = CoveredProducts::read(db);
  if (!covered) return std::move(covered).take_error();
  auto reader = RowReader::open(db, category.empty() ? GENERAL_ROWS : GENERAL_ROWS_OF_TYPE, params);
  if (!reader) return std::move(reader).take_error();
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

  for (;;) {
    auto more = reader->next();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    if (covered->covers(*reader)) continue;
    const CardFields* cleaned_card = nullptr;
    if (reader->cell(kCardCode).reads_as_null()) {
      const std::string code = reader->text(kCode);
      if (std::string cleaned = clean_code_cell(code); !cleaned.empty() && cleaned != code) {
        auto found = card_of_cleaned(cleaned);
        if (!found) return std::move(found).take_error();
        cleaned_card = *found;
      }
    }
    take(*reader, cleaned_card);
  }
  return {};
}

// One piece with what it was written into: its items' text (preceded by a
// comma unless it is the first piece) and what each adds to the totals.
struct WrittenPiece {
  RowPiece rows;
  bool first = false;
  std::string text;
  std::vector<ItemFigures> figures;
  bool written = false;  // guarded by the writers' order lock (order_mu_)
};

// The pieces of the answer's items waiting to be written, in the order they
// were read. Safe to call from any thread.
class PieceQueue {
 public:
  void push(WrittenPiece* piece) {
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(piece);
    }
    ready_.notify_one();
  }
  // No piece comes after those pushed so far.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The next piece to write, waiting for one; null once closed and empty.
  WrittenPiece* pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || next_ < waiting_.size(); });
    return next_ < waiting_.size() ? waiting_[next_++] : nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<WrittenPiece*> waiting_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

void write_piece(WrittenPiece& piece, const ItemKeys& keys) {
  const std::size_t count = piece.rows.rows();
  piece.text.reserve(count * ITEM_TEXT_ROOM + 1);
  piece.figures.reserve(count);
  JsonTextWriter w(piece.text);
  Item item;
  for (std::size_t i = 0; i < count; ++i) {
    const RowPiece::Row row = piece.rows.row(i);
    fill_item(item, row, piece.rows.cleaned_card(i));
    if (i > 0 || !piece.first) piece.text.push_back(',');
    write_item(w, keys, item, row);
    piece.figures.push_back(ItemFigures{std::move(item.category), item.qty, item.total_cost, item.total_sale});
  }
  piece.rows = RowPiece();  // its cells are written; their memory goes back now
}

// Takes each written piece, in the order the pieces were handed.
using WrittenPieceSink = std::function<void(WrittenPiece& piece)>;

// Writes the pieces handed to it on threads of its own, and on the thread
// that owns it at finish; each piece is written once, by one thread. Each
// written piece goes to `take` in the order the pieces were handed, as soon
// as those before it have gone: by the thread that wrote the piece that was
// missing, never by two threads at once. Only its owner's thread calls it,
// and touches no piece it has handed over until finish has returned.
class PieceWriters {
 public:
  PieceWriters(const ItemKeys& keys, WrittenPieceSink take) : keys_(keys), take_(std::move(take)) {}
  PieceWriters(const PieceWriters&) = delete;
  PieceWriters& operator=(const PieceWriters&) = delete;
  // However the owner leaves, no thread outlives the pieces.
  ~PieceWriters() { finish(); }

  // Hands over a piece; the threads start at the first piece that has more
  // after it (a report of one piece is written by its owner alone).
  void hand(WrittenPiece* piece, bool more_to_come) {
    {
      std::lock_guard lock(order_mu_);
      piece->first = handed_++ == 0;
      order_.push_back(piece);
    }
    queue_.push(piece);
    if (more_to_come && threads_.empty()) {
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      const std::size_t count = std::min<std::size_t>(MAX_PIECE_WRITERS, cores > 1 ? cores - 1 : 1);
      for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { write_waiting(); });
    }
  }

  // Writes what is left on this thread too, then waits for the threads.
  void finish() {
    queue_.close();
    write_waiting();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // After finish: what a piece's writing or emitting threw, thrown again here.
  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void write_waiting() {
    while (WrittenPiece* piece = queue_.pop()) {
      try {
        write_piece(*piece, keys_);
        {
          std::lock_guard lock(order_mu_);
          piece->written = true;
        }
        // The pieces are taken under a lock of their own, so that the reading
        // thread, handing the next piece, never waits while one is taken.
        // A piece that failed is never written: the ones after it wait, and
        // the report fails as a whole.
        std::lock_guard taking(take_mu_);
        for (;;) {
          WrittenPiece* next = nullptr;
          {
            std::lock_guard lock(order_mu_);
            if (emitted_ < order_.size() && order_[emitted_]->written) next = order_[emitted_++];
          }
          if (next == nullptr) break;
          take_(*next);
        }
      } catch (...) {
        std::lock_guard lock(failure_mu_);
        if (!failure_) failure_ = std::current_exception();
      }
    }
  }

  const ItemKeys& keys_;
  const WrittenPieceSink take_;
  PieceQueue queue_;
  std::mutex order_mu_;
  std::vector<WrittenPiece*> order_;  // as handed; guarded by order_mu_
  std::size_t handed_ = 0, emitted_ = 0;  // guarded by order_mu_
  std::mutex take_mu_;  // held while pieces are taken
  std::vector<std::thread> threads_;
  std::mutex failure_mu_;
  std::exception_ptr failure_;
};

}  // namespace

Result<Json> uncounted_items_report(ApiContext& ctx, std::string_view store_no, std::string_view category) {
  auto store = report_store(ctx, store_no);
  if (!store) return std::move(store).take_error();
  Json items = Json::array();
  ReportTally tally;
  Item item;
  CleanedCards cleaned_cards;
  auto st = read_uncounted_rows(ctx.conn, category, cleaned_cards, [&](const RowReader& row, const CardFields* cleaned_card) {
    fill_item(item, row, cleaned_card);
    items.push_back(item_json(item, row, store->store_no));
    tally.add(ItemFigures{item.category, item.qty, item.total_cost, item.total_sale});
  });
  if (!st) return std::move(st).take_error();
  ReportTotals totals = tally.totals();
  Json answer = Json::object();
  answer["store"] = std::move(store->object);
  answer["items"] = std::move(items);
  answer["categories_summary"] = std::move(totals.categories_summary);
  answer["stats"] = std::move(totals.stats);
  return answer;
}

Status write_uncounted_items_report(ApiContext& ctx, std::string_view store_no, std::string_view category,
                                   const UncountedPieceSink& sink, std::size_t rows_per_piece) {
  rows_per_piece = std::max<std::size_t>(rows_per_piece, 1);
  auto store = report_store(ctx, store_no);
  if (!store) return std::move(store).take_error();
  const ItemKeys keys = item_keys(store->store_no);

  // The answer's opening goes out with its first items, so that a report
  // that fails before any is written gives nothing at all.
  std::string head = "{\"store\":";
  JsonTextWriter(head).value(store->object);
  head.append(",\"items\":[");
  bool opened = false;
  const UncountedPieceSink emit = [&](std::string piece) {
    if (!opened) {
      opened = true;
      sink(std::move(head));
    }
    sink(std::move(piece));
  };

  // The rows are read on this thread, the connection's; each full piece of
  // them is made into items and written on the writers' threads meanwhile,
  // and this thread joins them once the rows are read. Each piece goes on as
  // soon as it and those before it are written, and its items are added to
  // the totals then, in id order.
  CleanedCards cleaned_cards;  // read by the writers: it outlives them
  std::vector<std::unique_ptr<WrittenPiece>> pieces;
  ReportTally tally;
  PieceWriters writers(keys, [&](WrittenPiece& piece) {
    for (const ItemFigures& figures : piece.figures) tally.add(figures);
    piece.figures = std::vector<ItemFigures>();
    emit(std::move(piece.text));
    piece.text = std::string();
  });
  auto st = read_uncounted_rows(ctx.conn, category, cleaned_cards, [&](const RowReader& row, const CardFields* cleaned_card) {
    if (pieces.empty() || pieces.back()->rows.rows() >= rows_per_piece) {
      if (!pieces.empty()) writers.hand(pieces.back().get(), true);
      pieces.push_back(std::make_unique<WrittenPiece>());
      pieces.back()->rows.reserve(rows_per_piece);
    }
    pieces.back()->rows.add(row, cleaned_card);
  });
  if (!pieces.empty()) writers.hand(pieces.back().get(), false);
  writers.finish();
  if (!st) return std::move(st).take_error();
  writers.rethrow_failure();

  const ReportTotals totals = tally.totals();
  std::string tail = "],\"categories_summary\":";
  JsonTextWriter w(tail);
  w.value(totals.categories_summary);
  tail.append(",\"stats\":");
  w.value(totals.stats);
  tail.push_back('}');
  emit(std::move(tail));
  return {};
}

Result<std::string> uncounted_items_report_text(ApiContext& ctx, std::string_view store_no, std::string_view category,
                                                std::size_t rows_per_piece) {
  auto rows = sql_query_scalar(ctx.conn, GENERAL_ROW_COUNT);
  if (!rows) return std::move(rows).take_error();
  std::string text;
  reserve_large_text(text, static_cast<std::size_t>(std::max<int64_t>(*rows, 0)) * ITEM_TEXT_ROOM + 4096);
  auto st = write_uncounted_items_report(ctx, store_no, category, [&](std::string piece) { text.append(piece); },
                                         rows_per_piece);
  if (!st) return std::move(st).take_error();
  return text;
}

}  // namespace kestov
