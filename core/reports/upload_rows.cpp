/*
 * Turns the rows of one sheet chunk into stock lines and writes them to the staging table or the
 * general stock. stock_upload_rows first loads the product cards for the codes in the chunk with
 * one query, then takes each row through reading its cells, finding its card, filling gaps from it
 * and inserting the line. The reduced upload id decides the target: with one the line is staged,
 * without one it goes directly into stock. The helpers read cells through the column mapping, so
 * the row loop does not depend on the sheet's layout.
 */
#include "core/reports/upload_rows.h"

#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/catalog/product_lookup.h"
#include "core/util/date_text.h"
#include "core/codes/clean_code.h"
#include "core/db/query.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/row_ops.h"
#include "core/util/rows.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// The age test ignores the upload id, so uploads that were never finished are cleaned up by the
// next first chunk of another one.
constexpr const char* CLEAR_STAGING =
    "DELETE FROM inventory_upload_staging WHERE upload_id = ? OR created_at < datetime('now', '-1 day')";
constexpr const char* CLEAR_GENERAL_STOCK = "DELETE FROM inventory_records WHERE store_no = ?";
constexpr const char* CARDS_OF_CODES = "SELECT * FROM products WHERE code IN ({ph})";
// upload_id and store_no come first here, while INSERT_GENERAL has store_no last; the value list
// in stock_upload_rows is built to fit both orders.
constexpr const char* INSERT_STAGING =
    "INSERT INTO inventory_upload_staging (upload_id, store_no, product_code, product_name, barcode, "
    "batch_number, expiry_date, system_qty, cost_price, selling_price, item_type) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* INSERT_GENERAL =
    "INSERT INTO inventory_records (product_code, product_name, barcode, batch_number, expiry_date, system_qty, "
    "cost_price, selling_price, item_type, store_no, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)";

constexpr const char* DEFAULT_ITEM_TYPE = "medicine";

// The trimmed text of a field's cell ("" when the row has no such cell).
std::string field_text(const Json& col_idx, std::span<const Json> cells, std::string_view field) {
  return std::string(trim_ws(value_as_string(mapped_cell(col_idx, cells, field))));
}

std::string row_code(const Json& col_idx, std::span<const Json> cells) {
  // Used both to collect the codes for the card query and to look the cards up again, so both
  // sides see the same cleaned text.
  return clean_code_cell(value_as_string(mapped_cell(col_idx, cells, "code")));
}

bool all_cells_null(std::span<const Json> cells) {
  for (const Json& c : cells) {
    if (!c.is_null()) return false;
  }
  return true;
}

// The cost price per unit from the value of the whole batch line, or none
// when the batch-value cell holds no number.
std::optional<double> cost_from_batch_value(const Json& cell, double qty) {
  // Traced: value 100 with quantity 8 gives 12.5, and with quantity 3 gives 33.33. With a quantity
  // of zero or less there is nothing to divide by, and the value itself is taken as the cost.
  double value = cell_as_f64(cell);
  if (std::isnan(value)) return std::nullopt;
  // An infinite value becomes 0, which the caller treats as no cost, so the card can still supply
  // one.
  if (!std::isfinite(value)) value = 0;
  if (qty > 0) return round_half_even(value / qty, 2);
  return value;
}

// One sheet row on its way to the database. A cost or sale of 0 and an empty text stand for "not
// given", which is what lets the card fill them.
struct StockLine {
  std::string code, name, barcode, batch, expiry;
  double qty = 0, cost = 0, sale = 0;
};

// The card fills what the sheet left out; its English name always wins.
void complete_from_card(StockLine& line, const Json& card) {
  const Json& name_en = field_or_null(card, "name_en");
  const Json& name = field_or_null(card, "name");
  if (value_is_truthy(name_en)) {
    line.name = value_as_string(name_en);
  } else if (line.name.empty()) {
    line.name = value_is_truthy(name) ? value_as_string(name) : std::string();
  }
  if (line.cost == 0 && value_is_truthy(field_or_null(card, "cost_price"))) {
    line.cost = field_as_f64(card, "cost_price");
  }
  // The selling price of the card comes first, then its unit price: a card with selling price 0
  // and unit price 5 gives 5.
  if (line.sale == 0) {
    const Json& selling = field_or_null(card, "selling_price");
    line.sale = value_as_f64(value_is_truthy(selling) ? selling : field_or_null(card, "unit_price"));
  }
  if (line.barcode.empty() && value_is_truthy(field_or_null(card, "barcode"))) {
    line.barcode = field_as_string(card, "barcode");
  }
}

}  // namespace

double sheet_number(const Json& cell) {
  if (cell.is_null()) return 0;
  const double x = cell_as_f64(cell);
  return std::isfinite(x) ? x : 0;
}

Result<Json> stock_upload_rows(Db& db, std::span<const Json> rows, const Json& col_idx, bool replace_existing,
                               bool is_first, std::string_view upload_id_text) {
  const std::string upload_id = sanitize_upload_id(upload_id_text, UPLOAD_ID_MAX_CHARS);
  const bool staged = !upload_id.empty();

  // Only the first chunk clears; doing it on later ones would drop the chunks staged before them.
  if (staged && is_first) {
    auto cleared = sql_execute(db, CLEAR_STAGING, {upload_id});
    if (!cleared) return std::move(cleared).take_error();
  }
  // The direct path empties the general stock only once a line of this chunk
  // is about to replace it.
  bool replace_pending = !staged && is_first && replace_existing;

  const std::vector<std::vector<Json>> cell_rows = rows_as_cell_lists(rows);

  std::vector<SqlValue> codes;
  {
    // Each code is asked for once, however many batches of the product the chunk lists; rows
    // without a code wait for the barcode lookup.
    std::unordered_set<std::string> seen;
    for (const auto& cells : cell_rows) {
      std::string code = row_code(col_idx, cells);
      if (!code.empty() && seen.insert(code).second) codes.emplace_back(std::move(code));
    }
  }
  auto card_rows = sql_query_in_list(db, CARDS_OF_CODES, {}, std::move(codes), {});
  if (!card_rows) return std::move(card_rows).take_error();
  std::unordered_map<std::string, Json> cards;
  for (Json& card : *card_rows) {
    std::string code = field_as_string(card, "code");
    cards.insert_or_assign(std::move(code), std::move(card));
  }

  std::optional<double> batch_value_column;
  if (col_idx.is_object() && col_idx.contains("batch_val")) {
    // The index may be a fraction or a text, so it is cut to a whole number here and checked
    // against each row's length later.
    batch_value_column = std::trunc(value_as_f64(col_idx["batch_val"]));
  }

  int64_t added = 0;
  for (const auto& cells : cell_rows) {
    if (cells.empty() || all_cells_null(cells)) continue;

    StockLine line;
    line.code = row_code(col_idx, cells);
    line.barcode = field_text(col_idx, cells, "barcode");

    std::optional<Json> found;
    if (!line.code.empty() && !cards.empty()) {
      auto it = cards.find(line.code);
      if (it != cards.end()) found = it->second;
    }
    // The barcode is tried only when the code found no card. A hit replaces the sheet's code with
    // the card's, so an unknown X-9 with P1's barcode is stored as P1.
    if (!found && !line.barcode.empty()) {
      auto by_scan = find_product_by_scan(db, line.barcode);
      if (!by_scan) return std::move(by_scan).take_error();
      if (by_scan->has_value()) {
        line.code = field_as_string(**by_scan, "code");
        found = std::move(**by_scan);
      }
    }
    // Comes after the barcode lookup, which may have supplied the code, and before the stock is
    // cleared, so a skipped row never triggers the clearing.
    if (line.code.empty()) continue;

    line.name = field_text(col_idx, cells, "name");
    line.batch = to_upper_unicode(field_text(col_idx, cells, "batch"));
    line.expiry = field_text(col_idx, cells, "expiry");
    // Read before the cost, because the batch value below is divided by this quantity.
    line.qty = sheet_number(mapped_cell(col_idx, cells, "qty"));
    line.cost = sheet_number(mapped_cell(col_idx, cells, "cost"));
    // The range is checked before the cast, since converting a negative or too large double to an
    // index is undefined. A cost given in the sheet is kept, and the batch value is then ignored.
    if (batch_value_column && *batch_value_column >= 0 &&
        *batch_value_column < static_cast<double>(cells.size()) && line.cost == 0) {
      const Json& cell = cells[static_cast<std::size_t>(*batch_value_column)];
      if (!cell.is_null()) {
        if (auto cost = cost_from_batch_value(cell, line.qty)) line.cost = *cost;
      }
    }
    line.sale = sheet_number(mapped_cell(col_idx, cells, "sale"));
    // Runs after the batch value, so the card's cost is used only when neither cost nor batch
    // value gave one.
    if (found) complete_from_card(line, *found);

    if (replace_pending) {
      auto cleared = sql_execute(db, CLEAR_GENERAL_STOCK, {std::string(GENERAL_STORE)});
      if (!cleared) return std::move(cleared).take_error();
      // Without this reset each further line would delete the ones just inserted before it.
      replace_pending = false;
    }
    std::vector<SqlValue> values;
    // Staged lines start with the id and the store; direct lines get the store appended after the
    // shared values instead.
    if (staged) values = {upload_id, std::string(GENERAL_STORE)};
    // Staged rows keep the cell as it came (the finish reads them by the date
    // rule); the general stock gets the date alone.
    values.insert(values.end(), {line.code, line.name, line.barcode, line.batch,
                                 staged ? line.expiry : date_without_time(line.expiry),
                                 float_to_sql_value(line.qty), float_to_sql_value(line.cost),
                                 float_to_sql_value(line.sale), std::string(DEFAULT_ITEM_TYPE)});
    if (!staged) values.emplace_back(std::string(GENERAL_STORE));
    auto inserted = sql_execute(db, staged ? INSERT_STAGING : INSERT_GENERAL, std::move(values));
    if (!inserted) return std::move(inserted).take_error();
    // Counts written lines, not folded batches: two rows of one product and batch add 2.
    ++added;
  }

  Json answer = Json::object();
  answer["success"] = true;
  answer["added_count"] = added;
  answer["store_no"] = GENERAL_STORE;
  if (staged) answer["upload_id"] = upload_id;
  return answer;
}

}  // namespace kestov
