#include "core/stock/store_details.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/db/cells.h"
#include "core/db/kept_values.h"
#include "core/stock/entry_check.h"
#include "core/stock/product_names.h"
#include "core/util/figures.h"
#include "core/stock/values.h"
#include "core/stock/stores.h"
#include "core/util/json_text_writer.h"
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
  if (!value_is_truthy(expiry)) line["expiry_date"] = truthy_text(expiry, field_or_null(*newest, "expiry_date"));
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

Result<StoreTotals> read_store_totals(ApiContext& ctx, const std::string& store) {
  StoreTotals totals;
  auto counted = sql_query_one(ctx.conn, COUNTED_TOTALS, {store});
  if (!counted) return std::move(counted).take_error();
  totals.counted = counted->has_value() ? std::move(**counted) : Json::object();
  auto system = sql_query_one(ctx.conn, SYSTEM_TOTALS, {store});
  if (!system) return std::move(system).take_error();
  totals.system = system->has_value() ? std::move(**system) : Json::object();
  auto serials = sql_query_scalar(ctx.conn, SERIAL_COUNT, {store});
  if (!serials) return std::move(serials).take_error();
  totals.serials = *serials;
  return totals;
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
  std::size_t expiry_date = 0, system_qty = 0, counted_qty = 0;
};

std::optional<CellFields> cell_fields(const CellRows& lines) {
  auto card = line_fields(lines);
  auto expiry = lines.column("expiry_date"), system = lines.column("system_qty"), counted = lines.column("counted_qty");
  if (!card || !expiry || !system || !counted) return std::nullopt;
  return CellFields{*card, *expiry, *system, *counted};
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

Result<std::string> store_details_text(ApiContext& ctx, std::string_view store_no, std::string_view search) {
  auto picked = picked_store(ctx, store_no);
  if (!picked) return std::move(picked).take_error();
  const std::string& store = picked->store_no;

  auto [lines_sql, lines_params] = lines_query(store, search);
  auto lines = sql_query_cells(ctx.conn, lines_sql, std::move(lines_params));
  if (!lines) return std::move(lines).take_error();
  const std::optional<CellFields> at = cell_fields(*lines);
  if (!at) {
    auto details = store_details(ctx, store_no, search);
    if (!details) return std::move(details).take_error();
    return json_text(*details);
  }
  if (auto st = product_prices_for_cells(ctx.conn, *lines, at->card); !st) return std::move(st).take_error();
  if (auto st = complete_cells_from_general_stock(ctx.conn, *lines, *at); !st) return std::move(st).take_error();

  auto totals = store_totals(ctx, store);
  if (!totals) return std::move(totals).take_error();

  double counted_cost = 0, counted_sale = 0;
  for (std::size_t i = 0; i < lines->rows(); ++i) {
    const Json* line = lines->row(i);
    double qty = value_as_f64(line[at->counted_qty]);
    counted_cost += qty * value_as_f64(line[at->card.cost_price]);
    counted_sale += qty * value_as_f64(line[at->card.selling_price]);
  }

  std::string text;
  text.reserve(lines->cells.size() * 24 + 4096);
  JsonTextWriter w(text);
  text.append("{\"store\":");
  w.value(picked->row);
  text.append(",\"items\":");
  write_cell_rows(w, *lines);
  text.append(",\"stats\":");
  w.value(details_stats(store, *totals, counted_cost, counted_sale));
  text.push_back('}');
  return text;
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
      [&] { return store_details_text(ctx, store_no, search); },
      [](const SharedText& text) { return text.text().size() <= KEPT_DETAILS_TEXT_BYTES; });
  if (!kept) return std::move(kept).take_error();
  return std::move(*kept);
}

}  // namespace kestov
