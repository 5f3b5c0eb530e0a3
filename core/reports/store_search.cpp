#include "core/reports/store_search.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/catalog/catalog_memory.h"
#include "core/catalog/product_lookup.h"
#include "core/catalog/search_query.h"
#include "core/catalog/search_terms.h"
#include "core/codes/clean_code.h"
#include "core/codes/gtin.h"
#include "core/codes/scan_parser.h"
#include "core/db/cells.h"
#include "core/db/change_marks.h"
#include "core/db/like_pattern.h"
#include "core/db/query.h"
#include "core/util/figures.h"
#include "core/stock/product_names.h"
#include "core/stock/store_details.h"
#include "core/stock/stores.h"
#include "core/stock/values.h"
#include "core/util/answers.h"
#include "core/util/json_text_writer.h"
#include "core/util/json_value.h"
#include "core/util/row_ops.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* STORE_ROW = "SELECT * FROM stock_stores WHERE store_no = ?";
constexpr const char* STORE_LINES = "SELECT * FROM stocktake_entries WHERE store_no = ? ORDER BY id DESC";
// The store's lines with what the search's LIKE tests read besides the
// line's own cells: which values are text or blobs (bit 0: the code is text;
// bits 1-4: the code, name, barcode, gtin is a blob) and the batch trimmed
// and upper-cased by the engine.
constexpr std::string_view LINES_WITH_TESTS_OF_STORE =
    "SELECT *, (typeof(product_code) = 'text') | ((typeof(product_code) = 'blob') << 1) | "
    "((typeof(product_name) = 'blob') << 2) | ((typeof(barcode) = 'blob') << 3) | "
    "((typeof(gtin) = 'blob') << 4) AS search_types, "
    "UPPER(TRIM(COALESCE(batch_number, ''))) AS search_batch "
    "FROM stocktake_entries WHERE store_no = ?";
// All of them, newest first; those written after a number of the log of written lines.
const std::string LINES_WITH_TESTS = std::string(LINES_WITH_TESTS_OF_STORE) + " ORDER BY id DESC";
const std::string LINES_WITH_TESTS_WRITTEN_SINCE =
    std::string(LINES_WITH_TESTS_OF_STORE) +
    " AND id IN (SELECT entry_id FROM entry_changes WHERE seq > ?) ORDER BY id DESC";
constexpr std::size_t TEST_COLUMNS = 2;  // the columns LINES_WITH_TESTS adds to the line's own
// The texts of the tests of some lines as the engine reads them, byte for
// byte (hex): for values that the cells do not hold as they are stored.
constexpr const char* TEST_TEXTS_BY_IDS =
    "SELECT id, hex(UPPER(TRIM(COALESCE(batch_number, '')))) AS batch, "
    "CASE WHEN product_code IS NULL THEN NULL ELSE hex(product_code) END AS code, "
    "CASE WHEN product_name IS NULL THEN NULL ELSE hex(product_name) END AS name, "
    "CASE WHEN barcode IS NULL THEN NULL ELSE hex(barcode) END AS barcode, "
    "CASE WHEN gtin IS NULL THEN NULL ELSE hex(gtin) END AS gtin FROM stocktake_entries WHERE id IN ({ph})";
// The matching lines as the engine finds them, for patterns longer than it
// takes (it refuses them with its own error).
constexpr const char* MATCHING_IDS =
    "SELECT id FROM stocktake_entries WHERE store_no = ? AND (UPPER(TRIM(COALESCE(batch_number, ''))) LIKE ? "
    "OR product_code LIKE ? OR product_name LIKE ? OR barcode LIKE ? OR gtin LIKE ?) ORDER BY id DESC";
// The cards of products known from the store's lines: their names for the
// lines first, whole only for the products summarised.
constexpr const char* NAMES_OF_CODES = "SELECT code, name_en, name FROM products WHERE code IN ({ph})";
constexpr const char* CARDS_OF_CODES = "SELECT * FROM products WHERE code IN ({ph})";
constexpr const char* GENERAL_QUANTITIES =
    "SELECT product_code, COALESCE(SUM(system_qty), 0) AS sys_q FROM inventory_records "
    "WHERE store_no = 'GENERAL' AND product_code IN ({ph}) GROUP BY product_code";

// The catalogue matches the store has lines of, best first: the catalogue's
// own list stops at its limit, and the counted ones past it still count.
constexpr std::string_view CARDS_SELECT = "SELECT p.* FROM products p";
constexpr std::string_view IN_STORE_CONDITION =
    "AND p.code IN (SELECT product_code FROM stocktake_entries WHERE store_no = ?)";

constexpr const char* NEW_STATUS = "new";

double round2(double x) { return round_finite(x, 2); }
double round4(double x) { return round_finite(x, 4); }

// The thirteen figures of the store over its stored lines, whatever the query.
Json search_stats(const std::string& store_no, const StoreTotals& totals) {
  const Json& counted = totals.counted;
  const Json& system = totals.system;
  const double counted_cost = field_as_f64(counted, "total_counted_cost");
  const double counted_sale = field_as_f64(counted, "total_counted_sale");
  const double system_cost = field_as_f64(system, "total_sys_cost");
  const double system_sale = field_as_f64(system, "total_sys_sale");
  Json stats = Json::object();
  stats["store_no"] = store_no;
  stats["counted_products"] = value_or_zero(field_or_null(counted, "total_products"));
  stats["counted_lines"] = value_or_zero(field_or_null(counted, "total_lines"));
  stats["counted_qty"] = round2(field_as_f64(counted, "total_qty"));
  stats["system_qty"] = round2(field_as_f64(system, "total_sys_qty"));
  stats["system_cost"] = round2(system_cost);
  stats["system_sale"] = round2(system_sale);
  stats["counted_cost"] = round2(counted_cost);
  stats["counted_sale"] = round2(counted_sale);
  stats["diff_cost"] = round2(counted_cost - system_cost);
  stats["diff_sale"] = round2(counted_sale - system_sale);
  stats["new_batches_count"] = value_or_zero(field_or_null(counted, "new_batches_count"));
  stats["scanned_serials_count"] = totals.serials;
  return stats;
}

// The answer holds the lines twice; the second holder takes them over.
Json details_of(const Json& store, Json items, Json stats) {
  Json details = Json::object();
  details["store"] = store;
  details["items"] = std::move(items);
  details["stats"] = std::move(stats);
  return details;
}

// A batch number as the search compares and shows it.
std::string batch_key(const Json& batch) { return to_upper_unicode(trim_ws(value_as_string(batch))); }

const Json& first_truthy_of(std::initializer_list<const Json*> values) {
  for (const Json* v : values) {
    if (value_is_truthy(*v)) return *v;
  }
  static const Json NULL_JSON;
  return NULL_JSON;
}

Json truthy_or_empty(const Json& v) { return value_is_truthy(v) ? v : Json(""); }

struct StoreView {
  std::string store_no;
  std::string name;
  std::string status;
};

Json product_summary(const std::string& code, const Json& product, const std::vector<Json>& group,
                     double general_qty, const StoreView& store) {
  static const Json EMPTY_PATTERN = Json::object();
  const Json& first = group.empty() ? EMPTY_PATTERN : group.front();
  Json summary = Json::object();
  summary["product_code"] = code;
  summary["name_en"] = truthy_or_empty(first_truthy_of({&field_or_null(product, "name_en"), &field_or_null(product, "name"),
                                                         &field_or_null(first, "product_name")}));
  summary["name_ar"] = truthy_or_empty(field_or_null(product, "name_ar"));
  summary["scientific_name"] = truthy_or_empty(field_or_null(product, "scientific_name"));
  summary["company"] = truthy_or_empty(field_or_null(product, "company"));
  for (const char* key : {"barcode", "gtin"}) {
    Json listed = first_of_list_or_field(product, std::string(key) + "_list", key);
    summary[key] = value_is_truthy(listed) ? std::move(listed) : truthy_or_empty(field_or_null(first, key));
  }
  const Json& price = first_truthy_of(
      {&field_or_null(product, "selling_price"), &field_or_null(product, "unit_price"), &field_or_null(first, "selling_price")});
  summary["selling_price"] = value_is_truthy(price) ? json_number(value_as_f64(price)) : Json(0);
  summary["store_no"] = store.store_no;
  summary["store_name"] = store.name;
  summary["store_status"] = store.status;
  summary["is_counted_in_store"] = !group.empty();
  double counted = 0;
  for (const Json& line : group) counted += field_as_f64(line, "counted_qty");
  summary["total_counted_qty"] = round4(counted);
  summary["entry_count"] = static_cast<int64_t>(group.size());
  summary["store_system_qty"] = general_qty;
  summary["batch_rows"] = stocktake_entry_json(group);
  return summary;
}

// One of the store's lines as the search tests and groups it.
struct StoreLine {
  int64_t id = 0;
  std::vector<Json> cells;  // every column, as read
  std::string code;         // the code's text, trimmed: what the line is grouped and completed by
  std::string batch_key;    // batch_key of the line
  bool code_is_text = false;
  // The texts of the five LIKE tests (batch, code, name, barcode, gtin) as
  // the engine reads them, each followed by a NUL: in the line's cells (or
  // `batch`) where those hold the stored bytes, else in `stored`. One that
  // never matches is `none`.
  std::array<std::string_view, 5> tests;
  uint8_t none = 0;   // bit k: test k reads NULL (or a blob, when the engine's LIKE matches no blob)
  uint8_t clean = 0;  // bit k: like_clean_text of test k
  Json batch;         // the batch as the engine trimmed and upper-cased it
  std::unique_ptr<std::array<std::string, 5>> stored;
};

// The lines of one store, newest (largest id) first, with what the search
// reads of each. Never changed once made, so that it can be handed out
// again; its lines are shared with the lines kept after the next writes.
struct StoreLines {
  std::vector<std::string> names;  // the columns of the lines
  std::vector<std::string> keys;   // each column's name as a JSON key and colon
  std::size_t name_at = 0, batch_at = 0;
  std::vector<std::shared_ptr<const StoreLine>> lines;
};

// The lines of a few stores kept for every connection, each under the
// number of the newest line written when it was read (the log of written
// lines): after a scan only the lines written since are read again.
struct KeptSearchLines {
  std::string store;
  int64_t newest = 0;
  std::shared_ptr<const StoreLines> lines;
};
using KeptSearchList = std::vector<KeptSearchLines>;
constexpr const char* KEPT_LINES_NAME = "store search lines";
// The stores open on a few pages at once.
constexpr std::size_t KEPT_LINES_STORES = 3;

std::string bytes_of_hex(std::string_view hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(hex_digit_value(hex[i]) * 16 + hex_digit_value(hex[i + 1])));
  return bytes;
}

// Whether a cell holds the bytes of a text as stored: valid UTF-8 comes
// into a cell unchanged, and only the replacement character may stand for
// other bytes.
bool holds_stored_text(const Json& cell) {
  return cell.is_string() && cell.get_ref<const std::string&>().find("\xEF\xBF\xBD") == std::string::npos;
}

// The lines that `sql` (LINES_WITH_TESTS or LINES_WITH_TESTS_WRITTEN_SINCE) gives.
Result<StoreLines> read_store_lines(Db& db, const std::string& sql, std::vector<SqlValue> params) {
  // Some builds of the engine never let a blob match LIKE.
  static const bool blobs_never_match = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  auto read = sql_query_cells(db, sql, std::move(params));
  if (!read) return std::move(read).take_error();
  CellRows& all = *read;
  const std::size_t own = all.names.size() - TEST_COLUMNS;
  CellRows columns;
  columns.names.assign(all.names.begin(), all.names.begin() + static_cast<std::ptrdiff_t>(own));
  const auto id_at = columns.column("id"), code_at = columns.column("product_code"),
             name_at = columns.column("product_name"), barcode_at = columns.column("barcode"),
             gtin_at = columns.column("gtin"), batch_at = columns.column("batch_number");
  if (!id_at || !code_at || !name_at || !barcode_at || !gtin_at || !batch_at || !columns.distinct_names()) {
    return Error{"stocktake_entries lacks a column the in-store search reads"};
  }
  StoreLines kept;
  kept.name_at = *name_at;
  kept.batch_at = *batch_at;
  for (const std::string& name : columns.names) kept.keys.push_back(json_text(Json(name)) + ":");
  kept.names = std::move(columns.names);

  const std::size_t rows = all.rows();
  std::vector<std::shared_ptr<StoreLine>> lines;
  lines.reserve(rows);
  std::vector<int64_t> types(rows);
  std::vector<SqlValue> unsure;  // lines whose texts are read again as stored
  for (std::size_t i = 0; i < rows; ++i) {
    Json* row = all.row(i);
    // Made in place and never moved: the tests point into its cells.
    auto& line = *lines.emplace_back(std::make_shared<StoreLine>());
    line.cells.assign(std::make_move_iterator(row), std::make_move_iterator(row + own));
    const Json* cells = line.cells.data();
    line.id = f64_to_i64_saturating(cell_as_f64(cells[*id_at]));
    line.code = std::string(trim_ws(value_as_string(cells[*code_at])));
    line.batch_key = batch_key(cells[*batch_at]);
    types[i] = f64_to_i64_saturating(cell_as_f64(row[own]));
    line.code_is_text = (types[i] & 1) != 0;
    line.batch = std::move(row[own + 1]);
    const std::array<const Json*, 5> values = {&line.batch, &cells[*code_at], &cells[*name_at], &cells[*barcode_at],
                                               &cells[*gtin_at]};
    bool sure = true;
    for (std::size_t k = 0; k < values.size(); ++k) {
      const Json& v = *values[k];
      const bool blob = k > 0 && (types[i] & (int64_t{1} << k)) != 0;
      if (holds_stored_text(v)) line.tests[k] = v.get_ref<const std::string&>();
      else if (v.is_null() && !(blob && !blobs_never_match)) line.none |= static_cast<uint8_t>(1u << k);
      else sure = false;
    }
    if (!sure) unsure.emplace_back(line.id);
  }
  if (!unsure.empty()) {
    auto texts = sql_query_in_list(db, TEST_TEXTS_BY_IDS, {}, std::move(unsure), {});
    if (!texts) return std::move(texts).take_error();
    for (const Json& row : *texts) {
      const int64_t id = f64_to_i64_saturating(field_as_f64(row, "id"));
      auto at = std::lower_bound(lines.begin(), lines.end(), id,
                                 [](const std::shared_ptr<StoreLine>& line, int64_t v) { return line->id > v; });
      if (at == lines.end() || (*at)->id != id) continue;
      StoreLine& line = **at;
      const int64_t line_types = types[static_cast<std::size_t>(at - lines.begin())];
      line.stored = std::make_unique<std::array<std::string, 5>>();
      line.none = 0;
      std::size_t k = 0;
      for (const char* key : {"batch", "code", "name", "barcode", "gtin"}) {
        const Json& hex = field_or_null(row, key);
        const bool blob = k > 0 && (line_types & (int64_t{1} << k)) != 0;
        if (hex.is_string() && !(blob && blobs_never_match)) {
          (*line.stored)[k] = bytes_of_hex(hex.get_ref<const std::string&>());
          line.tests[k] = (*line.stored)[k];
        } else {
          line.tests[k] = {};
          line.none |= static_cast<uint8_t>(1u << k);
        }
        ++k;
      }
    }
  }
  kept.lines.reserve(lines.size());
  for (auto& line : lines) {
    for (std::size_t k = 0; k < line->tests.size(); ++k)
      if (like_clean_text(line->tests[k])) line->clean |= static_cast<uint8_t>(1u << k);
    kept.lines.push_back(std::move(line));
  }
  return kept;
}

// The store's lines: those kept for it, with the lines written since read
// again, else all of them read; kept for the next search when this snapshot
// may keep what it read.
Result<std::shared_ptr<const StoreLines>> store_lines(Db& db, const std::string& store) {
  SnapshotRead snapshot(db);
  auto marks = change_marks(db);
  if (!marks) return std::move(marks).take_error();
  auto list = std::static_pointer_cast<const KeptSearchList>(db.shared().get(KEPT_LINES_NAME));
  const KeptSearchLines* before = nullptr;
  if (list) {
    for (const KeptSearchLines& kept : *list)
      if (kept.store == store) before = &kept;
  }
  if (before && before->newest == marks->entries_newest) return before->lines;
  std::shared_ptr<const StoreLines> made;
  if (before) {
    auto written = entries_to_read_again(db, *marks, before->newest);
    if (!written) return std::move(written).take_error();
    if (*written) {
      auto fresh = read_store_lines(db, LINES_WITH_TESTS_WRITTEN_SINCE, {store, before->newest});
      if (!fresh) return std::move(fresh).take_error();
      if (fresh->names == before->lines->names) {
        StoreLines merged = std::move(*fresh);
        merged.lines = merged_lines(before->lines->lines, **written, std::move(merged.lines));
        made = std::make_shared<const StoreLines>(std::move(merged));
      }
    }
  }
  if (!made) {
    auto all = read_store_lines(db, LINES_WITH_TESTS, {store});
    if (!all) return std::move(all).take_error();
    made = std::make_shared<const StoreLines>(std::move(*all));
  }
  if (snapshot.may_keep() && (!before || before->newest <= marks->entries_newest)) {
    auto next = std::make_shared<KeptSearchList>();
    if (list) {
      for (const KeptSearchLines& kept : *list)
        if (kept.store != store) next->push_back(kept);
    }
    if (next->size() >= KEPT_LINES_STORES) next->erase(next->begin());
    next->push_back(KeptSearchLines{store, marks->entries_newest, made});
    db.shared().put(KEPT_LINES_NAME, std::move(next));
  }
  return made;
}

// The places (in `kept`) of the store's lines whose batch text is LIKE
// `batch_pattern` or whose code, name, barcode or gtin is LIKE
// `text_pattern`, newest first; tested here with the meaning of the engine's LIKE
// (case folded in ASCII only, '%' and '_' as wildcards, no escape, NULL
// never matching). Patterns longer than the engine takes are left to it.
Result<std::vector<std::size_t>> matching_lines(Db& db, const StoreLines& kept, const std::string& store,
                                                const std::string& batch_pattern, const std::string& text_pattern) {
  std::vector<std::size_t> places;
  const auto longest = static_cast<std::size_t>(sqlite3_limit(db.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1));
  if (batch_pattern.size() > longest || text_pattern.size() > longest) {
    auto ids = sql_query_rows(db, MATCHING_IDS,
                              {store, batch_pattern, text_pattern, text_pattern, text_pattern, text_pattern});
    if (!ids) return std::move(ids).take_error();
    for (const Json& row : *ids) {
      const int64_t id = f64_to_i64_saturating(field_as_f64(row, "id"));
      auto at = std::lower_bound(kept.lines.begin(), kept.lines.end(), id,
                                 [](const std::shared_ptr<const StoreLine>& line, int64_t v) { return line->id > v; });
      if (at != kept.lines.end() && (*at)->id == id) places.push_back(static_cast<std::size_t>(at - kept.lines.begin()));
    }
    return places;
  }
  const LikePattern batch(batch_pattern), text(text_pattern);
  for (std::size_t i = 0; i < kept.lines.size(); ++i) {
    const StoreLine& line = *kept.lines[i];
    auto like = [&](std::size_t k, const LikePattern& pattern) {
      return !(line.none & (1u << k)) && pattern.matches(line.tests[k], (line.clean & (1u << k)) != 0);
    };
    if (like(0, batch) || like(1, text) || like(2, text) || like(3, text) || like(4, text))
      places.push_back(i);
  }
  return places;
}

// The code, name_en and name of the cards of `codes`, from the catalogue in
// memory when it holds what this connection sees.
Result<std::vector<JsonRow>> names_of_codes(Db& db, std::span<const std::string> codes) {
  if (auto rows = card_names_in_memory(db, codes)) return std::move(*rows);
  return sql_query_in_list(db, NAMES_OF_CODES, {}, std::vector<SqlValue>(codes.begin(), codes.end()), {});
}

// A line of the answer: its place among the kept lines, and the name and
// batch its card and batch key give it.
struct AnswerLine {
  std::size_t at = 0;
  std::optional<Json> name;
  bool batch = false;  // the batch number written as its batch key
};

// The line as a JSON row (its JsonRow, completed).
Json line_json(const StoreLines& kept, const AnswerLine& line) {
  const Json* cells = kept.lines[line.at]->cells.data();
  Json row = Json::object();
  for (std::size_t c = 0; c < kept.names.size(); ++c) row[kept.names[c]] = cells[c];
  if (line.name) row[kept.names[kept.name_at]] = *line.name;
  if (line.batch) row[kept.names[kept.batch_at]] = kept.lines[line.at]->batch_key;
  return row;
}

// Appends the lines as a JSON array, byte for byte json_text of their rows.
void write_lines(std::string& out, const StoreLines& kept, const std::vector<AnswerLine>& lines) {
  JsonTextWriter w(out);
  out.push_back('[');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('{');
    const AnswerLine& line = lines[i];
    const Json* cells = kept.lines[line.at]->cells.data();
    for (std::size_t c = 0; c < kept.keys.size(); ++c) {
      if (c > 0) out.push_back(',');
      out.append(kept.keys[c]);
      if (c == kept.name_at && line.name) w.value(*line.name);
      else if (c == kept.batch_at && line.batch) w.text(kept.lines[line.at]->batch_key);
      else w.value(cells[c]);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

// The answer in the pieces around its two lists of lines: `head` holds the
// keys before the first list, `tail` those between it and store_details.
struct SearchParts {
  Json head = Json::object();
  Json items;
  std::string items_text;  // the lines already written, in place of `items`
  // Or the lines as places among the store's kept lines, in place of both.
  std::shared_ptr<const StoreLines> kept;
  std::vector<AnswerLine> lines;
  Json tail = Json::object();
  Json store, stats;
};

// `as_text` lets the answer come with its lines already written as text.
Result<SearchParts> search_parts(ApiContext& ctx, std::string_view store_no, std::string_view query,
                                 std::string_view mode, bool as_text) {
  Db& db = ctx.conn;
  const std::string_view leading = trim_start_whitespace(query);
  const std::string trimmed(trim_ws(query));
  const bool contains = parse_flag(mode);

  auto resolved = resolve_store(ctx, store_no);
  if (!resolved) return std::move(resolved).take_error();
  const std::string& store = *resolved;
  auto store_row = sql_query_one(db, STORE_ROW, {store});
  if (!store_row) return std::move(store_row).take_error();
  Json store_object;
  if (store_row->has_value()) {
    store_object = std::move(**store_row);
  } else {
    store_object = Json::object();
    store_object["store_no"] = store;
    store_object["store_name"] = DEFAULT_STORE_NAME;
    store_object["status"] = NEW_STATUS;
  }
  StoreView view{store, field_as_string(store_object, "store_name"),
                 to_lower_unicode(trim_ws(field_as_string(store_object, "status")))};
  if (view.name.empty()) view.name = store;
  if (view.status.empty()) view.status = NEW_STATUS;

  auto totals = store_totals(ctx, store);
  if (!totals) return std::move(totals).take_error();
  Json stats = search_stats(store, *totals);

  if (trimmed.empty()) {
    SearchParts parts;
    if (as_text) {
      // Every line of the store: written from its cells, with no JSON object per line.
      auto cells = sql_query_cells(db, STORE_LINES, {store});
      if (!cells) return std::move(cells).take_error();
      if (auto at = line_fields(*cells)) {
        if (auto st = product_prices_for_cells(db, *cells, *at); !st) return std::move(st).take_error();
        JsonTextWriter w(parts.items_text);
        write_cell_rows(w, *cells);
      }
    }
    if (parts.items_text.empty()) {
      auto lines = sql_query_rows(db, STORE_LINES, {store});
      if (!lines) return std::move(lines).take_error();
      if (auto st = product_prices_for_codes(db, *lines); !st) return std::move(st).take_error();
      parts.items = Json(std::move(*lines));
    }
    parts.head["success"] = true;
    parts.head["query"] = "";
    parts.head["store_no"] = store;
    parts.head["store"] = store_object;
    parts.tail["product_summaries"] = Json::array();
    parts.store = std::move(store_object);
    parts.stats = std::move(stats);
    return parts;
  }

  // A complete scan searches by its GTIN and keeps the lines of its batch.
  std::string qr_gtin, qr_batch;
  if (ParsedScan scan = parse_scanned_qr(trimmed); scan.ok) {
    const std::string gtin = scan.gtin.value_or("");
    const std::string extracted = clean_code(extract_gtin(gtin));
    qr_gtin = !extracted.empty() ? extracted : clean_code(gtin);
    qr_batch = to_upper_unicode(trim_ws(scan.batch.value_or("")));
  }
  const std::string term = !qr_gtin.empty() ? qr_gtin : std::string(leading);

  // Catalogue matches, ranked.
  const SearchConditions conditions = search_term_conditions(term, mode);
  auto catalog = ranked_cards(db, conditions, 0, STORE_SEARCH_CATALOG_LIMIT, STORE_SEARCH_CATALOG_LIMIT);
  if (!catalog) return std::move(catalog).take_error();
  std::vector<std::string> code_list;
  std::unordered_map<std::string, Json> products;
  for (Json& row : *catalog) {
    std::string code = field_as_string(row, "code");
    if (products.contains(code)) continue;
    code_list.push_back(code);
    products.emplace(std::move(code), std::move(row));
  }
  if (catalog->size() >= static_cast<std::size_t>(STORE_SEARCH_CATALOG_LIMIT)) {
    std::vector<SqlValue> extra{SqlValue(store)};
    extra.insert(extra.end(), conditions.rank_params.begin(), conditions.rank_params.end());
    auto held = build_where(db, CARDS_SELECT, conditions, std::string(IN_STORE_CONDITION) + std::string(SEARCH_RANK_ORDER),
                            std::move(extra));
    if (!held) return std::move(held).take_error();
    for (Json& row : *held) {
      std::string code = field_as_string(row, "code");
      if (products.contains(code)) continue;
      code_list.push_back(code);
      products.emplace(std::move(code), std::move(row));
    }
  }

  // The store's lines that match the typed text (or the scan's batch).
  auto kept = store_lines(db, store);
  if (!kept) return std::move(kept).take_error();
  const StoreLines& all = **kept;
  const std::string text_pattern = contains ? "%" + trimmed + "%" : trimmed + "%";
  std::string batch_pattern;
  if (!qr_batch.empty()) {
    batch_pattern = "%" + qr_batch + "%";
  } else {
    const std::string upper = to_upper_unicode(trimmed);
    batch_pattern = contains ? "%" + upper + "%" : upper + "%";
  }
  auto matched = matching_lines(db, all, store, batch_pattern, text_pattern);
  if (!matched) return std::move(matched).take_error();

  // Products known only from the store's lines.
  std::unordered_set<std::string> named_only;  // their cards read with the names alone so far
  {
    std::unordered_set<std::string> listed(code_list.begin(), code_list.end());
    const std::size_t known = code_list.size();
    for (std::size_t at : *matched) {
      const std::string& code = all.lines[at]->code;
      if (code.empty() || products.contains(code) || !listed.insert(code).second) continue;
      code_list.push_back(code);
    }
    auto cards = names_of_codes(db, std::span<const std::string>(code_list).subspan(known));
    if (!cards) return std::move(cards).take_error();
    for (Json& card : *cards) {
      std::string code = field_as_string(card, "code");
      named_only.insert(code);
      products.insert_or_assign(std::move(code), std::move(card));
    }
  }

  // The matched lines and every line whose code is a listed product's, newest first.
  auto keeps = [&](std::size_t at) { return qr_batch.empty() || all.lines[at]->batch_key == qr_batch; };
  std::vector<char> shown_line(all.lines.size(), 0);
  for (std::size_t at : *matched) shown_line[at] = keeps(at);
  if (!code_list.empty()) {
    const std::unordered_set<std::string_view> listed(code_list.begin(), code_list.end());
    for (std::size_t at = 0; at < all.lines.size(); ++at) {
      const StoreLine& line = *all.lines[at];
      // The code as stored, compared as the engine compares texts.
      if (line.code_is_text && listed.contains(line.tests[1]) && keeps(at)) shown_line[at] = 1;
    }
  }

  // Lines completed from their cards, grouped per product (by place in `lines`).
  std::vector<AnswerLine> lines;
  std::unordered_map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t at = 0; at < all.lines.size(); ++at) {
    if (!shown_line[at]) continue;
    AnswerLine line;
    line.at = at;
    const Json* cells = all.lines[at]->cells.data();
    const std::string& code = all.lines[at]->code;
    if (auto it = products.find(code); it != products.end()) {
      const Json& name_en = field_or_null(it->second, "name_en");
      const Json& name = field_or_null(it->second, "name");
      if (value_is_truthy(name_en)) line.name = name_en;
      else if (!value_is_truthy(cells[all.name_at]) && value_is_truthy(name)) line.name = name;
    }
    line.batch = value_is_truthy(cells[all.batch_at]);
    groups[code].push_back(lines.size());
    lines.push_back(std::move(line));
  }

  // The products summarised: the counted ones first, each list in its order,
  // up to the limit. Only those need their barcodes and general stock.
  std::vector<const std::string*> shown;
  int64_t counted_count = 0, uncounted_count = 0;
  for (const std::string& code : code_list) ++(groups.contains(code) ? counted_count : uncounted_count);
  for (const bool counted : {true, false}) {
    for (const std::string& code : code_list) {
      if (shown.size() >= STORE_SEARCH_SUMMARIES) break;
      if (groups.contains(code) == counted) shown.push_back(&code);
    }
  }

  {
    std::vector<SqlValue> whole;
    for (const std::string* code : shown)
      if (named_only.contains(*code)) whole.emplace_back(*code);
    if (!whole.empty()) {
      auto cards = sql_query_in_list(db, CARDS_OF_CODES, {}, std::move(whole), {});
      if (!cards) return std::move(cards).take_error();
      for (Json& card : *cards) {
        std::string code = field_as_string(card, "code");
        products.insert_or_assign(std::move(code), std::move(card));
      }
    }
  }

  {
    std::vector<Json*> held;
    std::vector<Json> cards;
    for (const std::string* code : shown) {
      if (auto it = products.find(*code); it != products.end()) {
        held.push_back(&it->second);
        cards.push_back(std::move(it->second));
      }
    }
    if (auto st = barcodes_for_products(db, cards); !st) return std::move(st).take_error();
    for (std::size_t i = 0; i < held.size(); ++i) *held[i] = std::move(cards[i]);
  }

  std::unordered_map<std::string, double> general;
  if (!shown.empty()) {
    std::vector<SqlValue> codes;
    for (const std::string* code : shown) codes.emplace_back(*code);
    auto quantities = sql_query_in_list(db, GENERAL_QUANTITIES, {}, std::move(codes), {});
    if (!quantities) return std::move(quantities).take_error();
    for (const Json& row : *quantities) {
      general.insert_or_assign(field_as_string(row, "product_code"), round4(field_as_f64(row, "sys_q")));
    }
  }

  static const Json NO_PRODUCT = Json::object();
  Json summaries = Json::array();
  for (const std::string* code : shown) {
    auto product = products.find(*code);
    std::vector<Json> group;
    if (auto places = groups.find(*code); places != groups.end()) {
      group.reserve(places->second.size());
      for (std::size_t i : places->second) group.push_back(line_json(all, lines[i]));
    }
    auto qty = general.find(*code);
    summaries.push_back(product_summary(*code, product != products.end() ? product->second : NO_PRODUCT, group,
                                        qty != general.end() ? qty->second : 0.0, view));
  }

  SearchParts parts;
  parts.head["success"] = true;
  parts.head["query"] = trimmed;
  parts.head["store_no"] = store;
  parts.head["store"] = store_object;
  parts.kept = std::move(*kept);
  parts.lines = std::move(lines);
  parts.tail["product_summaries"] = std::move(summaries);
  parts.tail["counted_matches_count"] = counted_count;
  parts.tail["uncounted_matches_count"] = uncounted_count;
  parts.tail["qr_gtin"] = qr_gtin;
  parts.tail["qr_batch"] = qr_batch;
  parts.store = std::move(store_object);
  parts.stats = std::move(stats);
  return parts;
}

}  // namespace

Result<Json> store_search(ApiContext& ctx, std::string_view store_no, std::string_view query, std::string_view mode) {
  auto parts = search_parts(ctx, store_no, query, mode, false);
  if (!parts) return std::move(parts).take_error();
  if (parts->kept) {
    parts->items = Json::array();
    for (const AnswerLine& line : parts->lines) parts->items.push_back(line_json(*parts->kept, line));
  }
  Json answer = std::move(parts->head);
  answer["items"] = parts->items;
  for (auto& [key, value] : parts->tail.items()) answer[key] = std::move(value);
  answer["store_details"] = details_of(parts->store, std::move(parts->items), std::move(parts->stats));
  return answer;
}

Result<std::string> store_search_text(ApiContext& ctx, std::string_view store_no, std::string_view query,
                                      std::string_view mode) {
  auto parts = search_parts(ctx, store_no, query, mode, true);
  if (!parts) return std::move(parts).take_error();
  std::string text = json_text(parts->head);
  text.pop_back();  // the head's closing brace: more keys follow
  // The lines are written once, in place, and copied from there into store_details.
  append_json_member(text, "items", "");
  const std::size_t items_at = text.size();
  if (parts->kept) write_lines(text, *parts->kept, parts->lines);
  else if (!parts->items_text.empty()) text.append(parts->items_text);
  else text.append(json_text(parts->items));
  const std::size_t items_size = text.size() - items_at;
  for (const auto& [key, value] : parts->tail.items()) append_json_member(text, key, json_text(value));
  const std::string store = json_text(parts->store), stats = json_text(parts->stats);
  text.reserve(text.size() + items_size + store.size() + stats.size() + 64);
  append_json_member(text, "store_details", "{");
  append_json_member(text, "store", store);
  append_json_member(text, "items", "");
  text.append(text, items_at, items_size);
  append_json_member(text, "stats", stats);
  text.append("}}");
  return text;
}

}  // namespace kestov
