#include "core/stock/store_details.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/db/cells.h"
#include "core/db/change_marks.h"
#include "core/db/kept_values.h"
#include "core/stock/entry_check.h"
#include "core/stock/product_names.h"
#include "core/util/figures.h"
#include "core/stock/values.h"
#include "core/stock/stores.h"
#include "core/util/json_text_writer.h"
#include "core/util/date_text.h"
#include "core/util/json_value.h"
#include "core/util/rows.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* STORE_ROW = "SELECT * FROM stock_stores WHERE store_no = ?";
constexpr const char* STORE_LINES = "SELECT * FROM stocktake_entries WHERE store_no = ? ORDER BY id DESC";
constexpr const char* STORE_LINES_FILTERED =
    "SELECT * FROM stocktake_entries WHERE store_no = ?"
    " AND (product_code LIKE ? OR product_name LIKE ? OR barcode LIKE ? OR gtin LIKE ? OR batch_number LIKE ?)"
    " ORDER BY id DESC";
constexpr const char* GENERAL_ROWS_OF_CODES =
    "SELECT * FROM inventory_records WHERE product_code IN ({ph}) AND store_no = 'GENERAL' ORDER BY id DESC";

constexpr const char* COUNTED_TOTALS =
    "SELECT COUNT(DISTINCT product_code) AS total_products, COUNT(*) AS total_lines, "
    "COALESCE(SUM(counted_qty), 0) AS total_qty, "
    "COALESCE(SUM(counted_qty * cost_price), 0) AS total_counted_cost, "
    "COALESCE(SUM(counted_qty * selling_price), 0) AS total_counted_sale, "
    "COALESCE(SUM(CASE WHEN is_new_batch = 1 THEN 1 ELSE 0 END), 0) AS new_batches_count "
    "FROM stocktake_entries WHERE store_no = ?";
constexpr const char* SYSTEM_TOTALS =
    "SELECT COALESCE(SUM(system_qty), 0) AS total_sys_qty, "
    "COALESCE(SUM(system_qty * cost_price), 0) AS total_sys_cost, "
    "COALESCE(SUM(system_qty * selling_price), 0) AS total_sys_sale "
    "FROM inventory_records WHERE store_no = 'GENERAL' AND product_code IN "
    "(SELECT DISTINCT product_code FROM stocktake_entries WHERE store_no = ? AND counted_qty > 0)";
// The codes SYSTEM_TOTALS covers, as counted_of_cells gives them (sorted by their bytes).
constexpr const char* COUNTED_CODES =
    "SELECT DISTINCT product_code AS code, typeof(product_code) AS kind FROM stocktake_entries "
    "WHERE store_no = ? AND counted_qty > 0 ORDER BY product_code";
constexpr const char* SERIAL_COUNT = "SELECT COUNT(*) AS cnt FROM stocktake_scanned_serials WHERE store_no = ?";

bool amount_missing(const Json& v) { return !value_is_truthy(v) || value_as_f64(v) == 0; }

// Fills a missing price of the line from the first general-stock row with a price above 0.
void complete_price(Json& line, const char* key, const std::vector<const Json*>& rows) {
  if (!amount_missing(field_or_null(line, key))) return;
  for (const Json* row : rows) {
    double price = field_as_f64(*row, key);
    if (price > 0) {
      line[key] = json_number(price);
      return;
    }
  }
}

// The form in which batches are compared: trimmed and upper-cased, empty for none.
std::string batch_key(const Json& batch) {
  return value_is_truthy(batch) ? to_upper_unicode(trim_ws(value_as_string(batch))) : std::string();
}

// Expiry and system quantity from the product's general-stock rows of the
// line's own batch (rows without a batch for a line without one), as the
// backfill fills a line: the newest such row's expiry, the sum of their
// quantities. A line never shows a batch it does not have, nor another
// batch's quantity; a line whose batch the general stock lacks keeps its own.
void complete_batch(Json& line, const std::vector<const Json*>& rows) {
  const Json& batch = field_or_null(line, "batch_number");
  const Json& expiry = field_or_null(line, "expiry_date");
  if (value_is_truthy(batch) && value_is_truthy(expiry) && !amount_missing(field_or_null(line, "system_qty"))) return;
  const std::string key = batch_key(batch);
  const Json* newest = nullptr;
  double quantity = 0;
  for (const Json* row : rows) {
    if (batch_key(field_or_null(*row, "batch_number")) != key) continue;
    if (newest == nullptr) newest = row;
    quantity += field_as_f64(*row, "system_qty");
  }
  if (newest == nullptr) return;
  if (!value_is_truthy(expiry))
    line["expiry_date"] = date_without_time(truthy_text(expiry, field_or_null(*newest, "expiry_date")));
  const Json& sys = field_or_null(line, "system_qty");
  if (!(value_is_truthy(sys) && value_as_f64(sys) > 0)) line["system_qty"] = json_number(quantity);
}

Status complete_from_general_stock(Db& db, std::vector<JsonRow>& lines) {
  std::vector<std::size_t> incomplete = incomplete_entry_indices(lines);
  if (incomplete.empty()) return {};
  std::vector<SqlValue> codes;
  std::unordered_set<std::string> seen;
  for (std::size_t i : incomplete) {
    std::string code = field_as_string(lines[i], "product_code");
    if (seen.insert(code).second) codes.emplace_back(std::move(code));
  }
  auto rows = sql_query_in_list(db, GENERAL_ROWS_OF_CODES, {}, std::move(codes), {});
  if (!rows) return std::move(rows).take_error();
  std::unordered_map<std::string, std::vector<const Json*>> by_code;
  for (const auto& row : *rows) by_code[field_as_string(row, "product_code")].push_back(&row);
  static const std::vector<const Json*> NO_ROWS;
  for (std::size_t i : incomplete) {
    Json& line = lines[i];
    auto it = by_code.find(field_as_string(line, "product_code"));
    const auto& product_rows = it == by_code.end() ? NO_ROWS : it->second;
    complete_price(line, "cost_price", product_rows);
    complete_price(line, "selling_price", product_rows);
    complete_batch(line, product_rows);
  }
  return {};
}

// Store totals a connection keeps: every in-store search of an unchanged store
// (one per key typed) needs them again.
constexpr const char* KEPT_TOTALS_NAME = "store totals";
constexpr std::size_t KEPT_TOTALS_STORES = 8;

// One row of totals as an object ({} when the statement gave none).
Result<Json> totals_row(Db& db, const char* sql, const std::string& store) {
  auto row = sql_query_one(db, sql, {store});
  if (!row) return std::move(row).take_error();
  return row->has_value() ? std::move(**row) : Json::object();
}

// The store's totals of the counted and system figures given, with its serials counted.
Result<StoreTotals> with_serials(Db& db, const std::string& store, Json counted, Result<Json> system) {
  if (!system) return std::move(system).take_error();
  StoreTotals totals{std::move(counted), std::move(*system), 0};
  auto serials = sql_query_scalar(db, SERIAL_COUNT, {store});
  if (!serials) return std::move(serials).take_error();
  totals.serials = *serials;
  return totals;
}

Result<Json> system_totals(Db& db, const std::string& store, std::vector<std::string> codes, bool may_keep);

// The system totals of the store, kept across commits under the codes its
// lines counted above 0 cover (a scan into a line the store has leaves them
// alone); read from the general stock when a code is not a well-formed text.
Result<Json> store_system_totals(Db& db, const std::string& store, bool may_keep) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // what utf8_lossy puts for a bad byte
  auto rows = sql_query_rows(db, COUNTED_CODES, {store});
  if (!rows) return std::move(rows).take_error();
  std::vector<std::string> codes;
  codes.reserve(rows->size());
  for (const Json& row : *rows) {
    const Json& code = field_or_null(row, "code");
    if (field_as_string(row, "kind") != "text" || !code.is_string() ||
        code.get_ref<const std::string&>().find(REPLACEMENT) != std::string::npos)
      return totals_row(db, SYSTEM_TOTALS, store);
    codes.push_back(code.get<std::string>());
  }
  return system_totals(db, store, std::move(codes), may_keep);
}

Result<StoreTotals> read_store_totals(ApiContext& ctx, const std::string& store) {
  SnapshotRead snapshot(ctx.conn);
  auto counted = totals_row(ctx.conn, COUNTED_TOTALS, store);
  if (!counted) return std::move(counted).take_error();
  return with_serials(ctx.conn, store, std::move(*counted), store_system_totals(ctx.conn, store, snapshot.may_keep()));
}

}  // namespace

Result<StoreTotals> store_totals(ApiContext& ctx, std::string_view store_no) {
  std::string store(store_no);
  auto totals = kept_or_made<StoreTotals>(
      ctx.conn, KEPT_TOTALS_NAME, KEPT_TOTALS_STORES, store, [&] { return read_store_totals(ctx, store); },
      [](const StoreTotals&) { return true; });
  if (!totals) return std::move(totals).take_error();
  return **totals;
}

Result<double> store_book_qty(Db& db, std::string_view store_no) {
  auto system = totals_row(db, SYSTEM_TOTALS, std::string(store_no));
  if (!system) return std::move(system).take_error();
  return field_as_f64(*system, "total_sys_qty");
}

namespace {

// The lines statement of the store, all of them or those matching `search`.
std::pair<const char*, std::vector<SqlValue>> lines_query(const std::string& store, std::string_view search) {
  if (search.empty()) return {STORE_LINES, {store}};
  std::string pattern = std::string("%").append(trim_ws(search)).append("%");
  return {STORE_LINES_FILTERED, {store, pattern, pattern, pattern, pattern, pattern}};
}

// The store that resolve_store picks and its row (its number and the default
// name when it has none).
struct PickedStore {
  std::string store_no;
  Json row;
};

Result<PickedStore> picked_store(ApiContext& ctx, std::string_view store_no) {
  auto resolved = resolve_store(ctx, store_no);
  if (!resolved) return std::move(resolved).take_error();
  auto store_row = sql_query_one(ctx.conn, STORE_ROW, {*resolved});
  if (!store_row) return std::move(store_row).take_error();
  PickedStore picked{std::move(*resolved), Json()};
  if (store_row->has_value()) {
    picked.row = std::move(**store_row);
  } else {
    picked.row = Json::object();
    picked.row["store_no"] = picked.store_no;
    picked.row["store_name"] = DEFAULT_STORE_NAME;
  }
  return picked;
}

// The stats of the answer; the counted amounts are those of its own lines.
Json details_stats(const std::string& store, const StoreTotals& totals, double counted_cost, double counted_sale) {
  const double system_cost = round_finite(field_as_f64(totals.system, "total_sys_cost"), 2);
  const double system_sale = round_finite(field_as_f64(totals.system, "total_sys_sale"), 2);
  counted_cost = round_finite(counted_cost, 2);
  counted_sale = round_finite(counted_sale, 2);
  Json stats = Json::object();
  stats["store_no"] = store;
  stats["counted_products"] = value_or_zero(field_or_null(totals.counted, "total_products"));
  stats["counted_lines"] = value_or_zero(field_or_null(totals.counted, "total_lines"));
  stats["counted_qty"] = round_finite(field_as_f64(totals.counted, "total_qty"), 2);
  stats["system_qty"] = round_finite(field_as_f64(totals.system, "total_sys_qty"), 2);
  stats["system_cost"] = system_cost;
  stats["system_sale"] = system_sale;
  stats["counted_cost"] = counted_cost;
  stats["counted_sale"] = counted_sale;
  stats["diff_cost"] = round_finite(counted_cost - system_cost, 2);
  stats["diff_sale"] = round_finite(counted_sale - system_sale, 2);
  stats["new_batches_count"] = value_or_zero(field_or_null(totals.counted, "new_batches_count"));
  stats["scanned_serials_count"] = totals.serials;
  return stats;
}

// Where the completion finds its fields among a line's cells; none when the
// statement lacks one or repeats a name (its JsonRow would then differ in form).
struct CellFields {
  LineFields card;
  std::size_t expiry_date = 0, system_qty = 0, counted_qty = 0, is_new_batch = 0;
};

std::optional<CellFields> cell_fields(const CellRows& lines) {
  auto card = line_fields(lines);
  auto expiry = lines.column("expiry_date"), system = lines.column("system_qty"), counted = lines.column("counted_qty"),
       new_batch = lines.column("is_new_batch");
  if (!card || !expiry || !system || !counted || !new_batch) return std::nullopt;
  return CellFields{*card, *expiry, *system, *counted, *new_batch};
}

// The counted totals of a whole store worked out from all its lines' cells
// as read, before any completion, and the codes its system totals cover.
struct CountedOfCells {
  Json counted;                     // as COUNTED_TOTALS gives the fields the stats read
  std::vector<std::string> codes;   // distinct codes counted above 0, sorted
};

// The largest integer up to which every sum of integral doubles is exact.
constexpr double EXACT_INTEGERS = 9007199254740992.0;  // 2^53

// The figures COUNTED_TOTALS gives for the lines, where they can be shown to
// be the same: every code a well-formed text (DISTINCT and IN compare its
// bytes), every counted quantity an integral number whose running sum stays
// exact in any order (SQLite's SUM adds reals in the order it visits the
// rows). None otherwise (a NULL cell may hide a BLOB, which SUM reads as a number).
std::optional<CountedOfCells> counted_of_cells(const std::vector<const Json*>& lines, const CellFields& at) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // what utf8_lossy puts for a bad byte
  std::vector<std::string_view> all, counted;
  all.reserve(lines.size());
  double qty = 0, magnitude = 0;
  int64_t new_batches = 0;
  for (const Json* line : lines) {
    const Json& code = line[at.card.product_code];
    const Json& q = line[at.counted_qty];
    if (!code.is_string() || !q.is_number()) return std::nullopt;
    const std::string& text = code.get_ref<const std::string&>();
    if (text.find(REPLACEMENT) != std::string::npos) return std::nullopt;
    const double v = q.get<double>();
    if (v != std::floor(v)) return std::nullopt;
    magnitude += std::fabs(v);
    if (!(magnitude <= EXACT_INTEGERS)) return std::nullopt;
    qty += v;
    all.push_back(text);
    if (v > 0) counted.push_back(text);
    const Json& flag = line[at.is_new_batch];
    if (flag.is_number() && flag.get<double>() == 1) ++new_batches;
  }
  auto distinct = [](std::vector<std::string_view>& codes) {
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  };
  distinct(all);
  distinct(counted);
  CountedOfCells out;
  out.counted = Json::object();
  out.counted["total_products"] = static_cast<int64_t>(all.size());
  out.counted["total_lines"] = static_cast<int64_t>(lines.size());
  out.counted["total_qty"] = qty;
  out.counted["new_batches_count"] = new_batches;
  out.codes.assign(counted.begin(), counted.end());
  return out;
}

// The system totals SYSTEM_TOTALS gave for a set of counted codes under one
// mark of the general stock, kept for every connection: a scan into a line
// the store has leaves both alone, and the sums over the general stock need
// no read. A few sets are kept, of one mark.
struct KeptSystemTotals {
  int64_t mark = 0;
  std::vector<std::string> codes;
  Json system;
};
using KeptSystemList = std::vector<std::shared_ptr<const KeptSystemTotals>>;
constexpr const char* KEPT_SYSTEM_NAME = "store system totals";
// Enough for the stores open on a few pages at once.
constexpr std::size_t KEPT_SYSTEM_SETS = 4;

// The system totals of the store whose lines counted above 0 have `codes`.
Result<Json> system_totals(Db& db, const std::string& store, std::vector<std::string> codes, bool may_keep) {
  auto mark = change_mark(db, MarkedTable::general_stock);
  if (!mark) return std::move(mark).take_error();
  auto kept = std::static_pointer_cast<const KeptSystemList>(db.shared().get(KEPT_SYSTEM_NAME));
  if (kept) {
    for (const auto& entry : *kept) {
      if (entry->mark == *mark && entry->codes == codes) return entry->system;
    }
  }
  auto system = totals_row(db, SYSTEM_TOTALS, store);
  if (!system || !may_keep) return system;
  auto next = std::make_shared<KeptSystemList>();
  if (kept) {
    for (const auto& entry : *kept) {
      if (entry->mark == *mark) next->push_back(entry);
    }
  }
  if (next->size() >= KEPT_SYSTEM_SETS) next->erase(next->begin());
  next->push_back(std::make_shared<const KeptSystemTotals>(KeptSystemTotals{*mark, std::move(codes), *system}));
  db.shared().put(KEPT_SYSTEM_NAME, std::move(next));
  return system;
}

// The totals of the whole store whose lines are `lines` (all of them): the
// counted ones from the cells where they can be, the system ones kept across
// commits; the SQL of store_totals otherwise.
Result<StoreTotals> totals_of_lines(ApiContext& ctx, const std::string& store, const std::vector<const Json*>& lines,
                                    const CellFields& at, bool may_keep) {
  auto of_cells = counted_of_cells(lines, at);
  if (!of_cells) return store_totals(ctx, store);
  return with_serials(ctx.conn, store, std::move(of_cells->counted),
                      system_totals(ctx.conn, store, std::move(of_cells->codes), may_keep));
}

// The lines that still lack a figure after their cards, completed from the
// general stock as JSON rows (few in a working store) and put back.
Status complete_cells_from_general_stock(Db& db, CellRows& lines, const CellFields& at) {
  const std::size_t width = lines.names.size();
  std::vector<std::size_t> incomplete;
  for (std::size_t i = 0; i < lines.rows(); ++i) {
    const Json* line = lines.row(i);
    if (entry_values_incomplete(line[at.card.cost_price], line[at.card.selling_price], line[at.card.batch_number],
                                line[at.expiry_date], line[at.system_qty])) {
      incomplete.push_back(i);
    }
  }
  if (incomplete.empty()) return {};
  std::vector<JsonRow> rows;
  rows.reserve(incomplete.size());
  for (std::size_t i : incomplete) {
    JsonRow row = Json::object();
    auto& fields = row.get_ref<Json::object_t&>();
    for (std::size_t c = 0; c < width; ++c) fields.emplace_back(lines.names[c], std::move(lines.cells[i * width + c]));
    rows.push_back(std::move(row));
  }
  Status st = complete_from_general_stock(db, rows);
  // Only fields the line has are filled, so each row keeps its columns in order.
  for (std::size_t k = 0; k < incomplete.size(); ++k) {
    std::size_t c = 0;
    for (auto& [name, value] : rows[k].get_ref<Json::object_t&>()) lines.cells[incomplete[k] * width + c++] = std::move(value);
  }
  return st;
}

// One line of a store as the answer shows it: its id, its cells completed
// from the cards and the general stock, and its JSON text.
struct KeptLine {
  int64_t id = 0;
  std::vector<Json> cells;
  std::string text;
};
using KeptLines = std::vector<std::shared_ptr<const KeptLine>>;  // newest (largest id) first

// Every line of one store, completed under the marks it was read with,
// kept for every connection: after a scan into the store only the lines
// written since are read and completed again, while the cards and the
// general stock they were completed from are unchanged.
struct KeptStoreLines {
  std::string store;
  std::vector<std::string> names;  // the columns of the lines' statement
  CellFields at;
  std::size_t id_at = 0;
  ChangeMarks marks;
  KeptLines lines;
};
using KeptStoreList = std::vector<std::shared_ptr<const KeptStoreLines>>;
constexpr const char* KEPT_LINES_NAME = "store lines";
// The stores open on a few pages at once.
constexpr std::size_t KEPT_LINES_STORES = 3;

constexpr const char* STORE_LINES_WRITTEN_SINCE =
    "SELECT * FROM stocktake_entries WHERE store_no = ? AND id IN (SELECT entry_id FROM entry_changes WHERE seq > ?) "
    "ORDER BY id DESC";

// The lines (every column, newest first) completed and written one by one.
Result<KeptLines> completed_lines(Db& db, CellRows& lines, const CellFields& at, std::size_t id_at) {
  if (auto st = product_prices_for_cells(db, lines, at.card); !st) return std::move(st).take_error();
  if (auto st = complete_cells_from_general_stock(db, lines, at); !st) return std::move(st).take_error();
  const std::vector<std::string> keys = cell_row_keys(lines.names);
  const std::size_t width = lines.names.size();
  KeptLines out;
  out.reserve(lines.rows());
  for (std::size_t i = 0; i < lines.rows(); ++i) {
    auto line = std::make_shared<KeptLine>();
    const Json& id = lines.row(i)[id_at];  // the rowid: always an integer
    line->id = id.is_number_integer() ? id.get<int64_t>() : 0;
    JsonTextWriter w(line->text);
    write_cell_row(w, keys, lines.row(i));
    line->cells.assign(std::make_move_iterator(lines.cells.begin() + static_cast<std::ptrdiff_t>(i * width)),
                       std::make_move_iterator(lines.cells.begin() + static_cast<std::ptrdiff_t>((i + 1) * width)));
    out.push_back(std::move(line));
  }
  return out;
}

// Where the lines' statement puts their id and the completion its fields;
// none when a column is missing or two share a name.
std::optional<std::pair<CellFields, std::size_t>> line_columns(const CellRows& lines) {
  auto at = cell_fields(lines);
  auto id = lines.column("id");
  if (!at || !id) return std::nullopt;
  return std::pair{*at, *id};
}

// The kept lines of `store`, or null.
std::shared_ptr<const KeptStoreLines> kept_lines_of(const KeptStoreList* list, const std::string& store) {
  if (list == nullptr) return nullptr;
  for (const auto& kept : *list) {
    if (kept->store == store) return kept;
  }
  return nullptr;
}

// Every line of the store, completed: those kept for it, with the lines
// written since read again, while the cards and the general stock are those
// they were completed from; else all of them read. Kept for the next ask
// when `may_keep`. None when the lines' columns are not those the completion
// reads. Err: the database's text.
Result<std::shared_ptr<const KeptStoreLines>> all_store_lines(Db& db, const std::string& store, bool may_keep) {
  auto marks = change_marks(db);
  if (!marks) return std::move(marks).take_error();
  auto list = std::static_pointer_cast<const KeptStoreList>(db.shared().get(KEPT_LINES_NAME));
  auto before = kept_lines_of(list.get(), store);
  auto made = std::make_shared<KeptStoreLines>();
  made->store = store;
  made->marks = *marks;
  if (before && before->marks.products == marks->products && before->marks.general_stock == marks->general_stock &&
      before->marks.entries_newest <= marks->entries_newest) {
    if (before->marks.entries_newest == marks->entries_newest) return before;
    auto written = entries_to_read_again(db, *marks, before->marks.entries_newest);
    if (!written) return std::move(written).take_error();
    if (*written) {
      auto cells = sql_query_cells(db, STORE_LINES_WRITTEN_SINCE, {store, before->marks.entries_newest});
      if (!cells) return std::move(cells).take_error();
      if (cells->names == before->names) {
        auto fresh = completed_lines(db, *cells, before->at, before->id_at);
        if (!fresh) return std::move(fresh).take_error();
        made->names = before->names;
        made->at = before->at;
        made->id_at = before->id_at;
        made->lines = merged_lines(before->lines, **written, std::move(*fresh));
      }
    }
  }
  if (made->names.empty()) {
    auto cells = sql_query_cells(db, STORE_LINES, {store});
    if (!cells) return std::move(cells).take_error();
    auto columns = line_columns(*cells);
    if (!columns) return std::shared_ptr<const KeptStoreLines>();
    auto lines = completed_lines(db, *cells, columns->first, columns->second);
    if (!lines) return std::move(lines).take_error();
    made->names = std::move(cells->names);
    made->at = columns->first;
    made->id_at = columns->second;
    made->lines = std::move(*lines);
  }
  const bool newer = !before || (before->marks.products <= marks->products &&
                                 before->marks.general_stock <= marks->general_stock &&
                                 before->marks.entries_newest <= marks->entries_newest);
  if (may_keep && newer) {
    auto next = std::make_shared<KeptStoreList>();
    if (list) {
      for (const auto& kept : *list) {
        if (kept->store != store) next->push_back(kept);
      }
    }
    if (next->size() >= KEPT_LINES_STORES) next->erase(next->begin());
    next->push_back(made);
    db.shared().put(KEPT_LINES_NAME, std::move(next));
  }
  return std::shared_ptr<const KeptStoreLines>(std::move(made));
}

// The answer's text from its parts; `items` appends the JSON array of lines.
template <class Items>
std::string details_text(const Json& store_row, const Json& stats, std::size_t items_bytes, Items&& items) {
  std::string text;
  text.reserve(items_bytes + 4096);
  JsonTextWriter w(text);
  text.append("{\"store\":");
  w.value(store_row);
  text.append(",\"items\":");
  items(w);
  text.append(",\"stats\":");
  w.value(stats);
  text.push_back('}');
  return text;
}

// Lines a piece of the whole store's answer holds on average, where its gzip
// form may be cut (some 200 KB of text): the piece of the line a scan wrote
// is deflated again, the others are reused.
constexpr uint64_t LINES_PER_PIECE = 512;

// Whether a piece of the answer begins at the line of this id: decided by the
// id alone, so that lines written, added or deleted elsewhere in the store
// leave every other cut where it was.
bool piece_begins_at(int64_t id) {
  // splitmix64's finaliser: ids in a row give unrelated values.
  uint64_t x = static_cast<uint64_t>(id) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x % LINES_PER_PIECE == 0;
}

// The answer for every line of the store, from the lines kept across commits,
// with its piece starts: at lines piece_begins_at picks, and at the end of
// the lines (the stats that follow change with every scan).
Result<PiecedText> whole_store_text(ApiContext& ctx, const PickedStore& picked, const KeptStoreLines& kept,
                                    bool may_keep) {
  std::vector<const Json*> rows;
  rows.reserve(kept.lines.size());
  std::size_t bytes = 0;
  for (const auto& line : kept.lines) {
    rows.push_back(line->cells.data());
    bytes += line->text.size() + 1;
  }
  auto totals = totals_of_lines(ctx, picked.store_no, rows, kept.at, may_keep);
  if (!totals) return std::move(totals).take_error();
  double counted_cost = 0, counted_sale = 0;
  for (const Json* line : rows) {
    double qty = value_as_f64(line[kept.at.counted_qty]);
    counted_cost += qty * value_as_f64(line[kept.at.card.cost_price]);
    counted_sale += qty * value_as_f64(line[kept.at.card.selling_price]);
  }
  PiecedText answer;
  answer.text = details_text(picked.row, details_stats(picked.store_no, *totals, counted_cost, counted_sale), bytes,
                             [&](JsonTextWriter& w) {
                               std::string& out = w.out();
                               out.push_back('[');
                               for (std::size_t i = 0; i < kept.lines.size(); ++i) {
                                 if (i > 0) {
                                   out.push_back(',');
                                   if (piece_begins_at(kept.lines[i]->id)) answer.piece_starts.push_back(out.size());
                                 }
                                 out.append(kept.lines[i]->text);
                               }
                               answer.piece_starts.push_back(out.size());
                               out.push_back(']');
                             });
  return answer;
}

}  // namespace

Result<Json> store_details(ApiContext& ctx, std::string_view store_no, std::string_view search) {
  auto picked = picked_store(ctx, store_no);
  if (!picked) return std::move(picked).take_error();
  const std::string& store = picked->store_no;

  auto [lines_sql, lines_params] = lines_query(store, search);
  auto lines = sql_query_rows(ctx.conn, lines_sql, std::move(lines_params));
  if (!lines) return std::move(lines).take_error();
  if (auto st = product_prices_for_codes(ctx.conn, *lines); !st) return std::move(st).take_error();
  if (auto st = complete_from_general_stock(ctx.conn, *lines); !st) return std::move(st).take_error();

  auto totals = store_totals(ctx, store);
  if (!totals) return std::move(totals).take_error();

  double counted_cost = 0, counted_sale = 0;
  for (const auto& line : *lines) {
    double qty = field_as_f64(line, "counted_qty");
    counted_cost += qty * field_as_f64(line, "cost_price");
    counted_sale += qty * field_as_f64(line, "selling_price");
  }

  Json details = Json::object();
  details["store"] = std::move(picked->row);
  details["items"] = Json(std::move(*lines));
  details["stats"] = details_stats(store, *totals, counted_cost, counted_sale);
  return details;
}

namespace {

// The text of store_details_text with the piece starts of a whole store's answer (none for another).
Result<PiecedText> pieced_store_details_text(ApiContext& ctx, std::string_view store_no, std::string_view search) {
  auto picked = picked_store(ctx, store_no);
  if (!picked) return std::move(picked).take_error();
  const std::string& store = picked->store_no;

  // The lines, the cards, the general stock and the marks they are kept
  // under, all of one snapshot.
  SnapshotRead snapshot(ctx.conn);
  if (search.empty()) {
    auto kept = all_store_lines(ctx.conn, store, snapshot.may_keep());
    if (!kept) return std::move(kept).take_error();
    if (*kept) return whole_store_text(ctx, *picked, **kept, snapshot.may_keep());
  }
  auto [lines_sql, lines_params] = lines_query(store, search);
  auto lines = sql_query_cells(ctx.conn, lines_sql, std::move(lines_params));
  if (!lines) return std::move(lines).take_error();
  const std::optional<CellFields> at = cell_fields(*lines);
  if (!at) {
    auto details = store_details(ctx, store_no, search);
    if (!details) return std::move(details).take_error();
    return PiecedText{json_text(*details), {}};
  }
  auto totals = store_totals(ctx, store);
  if (!totals) return std::move(totals).take_error();
  if (auto st = product_prices_for_cells(ctx.conn, *lines, at->card); !st) return std::move(st).take_error();
  if (auto st = complete_cells_from_general_stock(ctx.conn, *lines, *at); !st) return std::move(st).take_error();

  double counted_cost = 0, counted_sale = 0;
  for (std::size_t i = 0; i < lines->rows(); ++i) {
    const Json* line = lines->row(i);
    double qty = value_as_f64(line[at->counted_qty]);
    counted_cost += qty * value_as_f64(line[at->card.cost_price]);
    counted_sale += qty * value_as_f64(line[at->card.selling_price]);
  }

  return PiecedText{details_text(picked->row, details_stats(store, *totals, counted_cost, counted_sale),
                                lines->cells.size() * 24, [&](JsonTextWriter& w) { write_cell_rows(w, *lines); }),
                    {}};
}

}  // namespace

Result<std::string> store_details_text(ApiContext& ctx, std::string_view store_no, std::string_view search) {
  auto text = pieced_store_details_text(ctx, store_no, search);
  if (!text) return std::move(text).take_error();
  return std::move(text->text);
}

namespace {

// Store details a connection keeps: the last few answers, under one data mark.
constexpr const char* KEPT_DETAILS_NAME = "store details";
// A page asks again for the store it shows; a few more cover a second page or
// a filtered list without keeping every store read.
constexpr std::size_t KEPT_DETAILS_ANSWERS = 3;
// An answer larger than this is not kept: the memory would outweigh the read.
constexpr std::size_t KEPT_DETAILS_TEXT_BYTES = std::size_t{16} << 20;

}  // namespace

Result<std::shared_ptr<const SharedText>> kept_store_details_text(ApiContext& ctx, std::string_view store_no,
                                                                  std::string_view search) {
  // What the answer depends on besides the data.
  std::string key = std::to_string(ctx.profile_id);
  key.append(1, '\0').append(store_no).append(1, '\0').append(search);
  auto kept = kept_or_made<SharedText>(
      ctx.conn, KEPT_DETAILS_NAME, KEPT_DETAILS_ANSWERS, std::move(key),
      [&] { return pieced_store_details_text(ctx, store_no, search); },
      [](const SharedText& text) { return text.text().size() <= KEPT_DETAILS_TEXT_BYTES; });
  if (!kept) return std::move(kept).take_error();
  return std::move(*kept);
}

}  // namespace kestov
