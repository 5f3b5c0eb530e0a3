#include "core/reports/store_search.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/catalog/product_lookup.h"
#include "core/catalog/search_terms.h"
#include "core/codes/clean_code.h"
#include "core/codes/gtin.h"
#include "core/codes/scan_parser.h"
#include "core/db/cells.h"
#include "core/db/query.h"
#include "core/util/figures.h"
#include "core/stock/product_names.h"
#include "core/stock/store_details.h"
#include "core/stock/stores.h"
#include "core/stock/values.h"
#include "core/util/answers.h"
#include "core/util/json_text_writer.h"
#include "core/util/json_value.h"
#include "core/util/orders.h"
#include "core/util/row_ops.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* STORE_ROW = "SELECT * FROM stock_stores WHERE store_no = ?";
constexpr const char* STORE_LINES = "SELECT * FROM stocktake_entries WHERE store_no = ? ORDER BY id DESC";
constexpr const char* MATCHING_LINES =
    "SELECT * FROM stocktake_entries WHERE store_no = ? AND (UPPER(TRIM(COALESCE(batch_number, ''))) LIKE ? "
    "OR product_code LIKE ? OR product_name LIKE ? OR barcode LIKE ? OR gtin LIKE ?) ORDER BY id DESC";
// The cards of products known from the store's lines: their names for the
// lines first, whole only for the products summarised.
constexpr const char* NAMES_OF_CODES = "SELECT code, name_en, name FROM products WHERE code IN ({ph})";
constexpr const char* CARDS_OF_CODES = "SELECT * FROM products WHERE code IN ({ph})";
// The lines of the listed products: their ids and batches first, then whole
// only those that the matched lines do not hold already.
constexpr const char* LINE_IDS_OF_CODES =
    "SELECT id, batch_number FROM stocktake_entries WHERE store_no = ? AND product_code IN ({ph}) ORDER BY id DESC";
constexpr const char* LINES_BY_IDS = "SELECT * FROM stocktake_entries WHERE id IN ({ph})";
constexpr const char* GENERAL_QUANTITIES =
    "SELECT product_code, COALESCE(SUM(system_qty), 0) AS sys_q FROM inventory_records "
    "WHERE store_no = 'GENERAL' AND product_code IN ({ph}) GROUP BY product_code";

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

std::string batch_key(const Json& line) { return to_upper_unicode(trim_ws(field_as_string(line, "batch_number"))); }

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

// The answer in the pieces around its two lists of lines: `head` holds the
// keys before the first list, `tail` those between it and store_details.
struct SearchParts {
  Json head = Json::object();
  Json items;
  std::string items_text;  // the lines already written, in place of `items`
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

  // The store's lines that match the typed text (or the scan's batch).
  const std::string text_pattern = contains ? "%" + trimmed + "%" : trimmed + "%";
  std::string batch_pattern;
  if (!qr_batch.empty()) {
    batch_pattern = "%" + qr_batch + "%";
  } else {
    const std::string upper = to_upper_unicode(trimmed);
    batch_pattern = contains ? "%" + upper + "%" : upper + "%";
  }
  auto matched = sql_query_rows(db, MATCHING_LINES,
                                {store, batch_pattern, text_pattern, text_pattern, text_pattern, text_pattern});
  if (!matched) return std::move(matched).take_error();

  // Products known only from the store's lines.
  std::unordered_set<std::string> named_only;  // their cards read with the names alone so far
  {
    std::unordered_set<std::string> listed(code_list.begin(), code_list.end());
    std::vector<SqlValue> missing;
    for (const Json& line : *matched) {
      std::string code(trim_ws(field_as_string(line, "product_code")));
      if (code.empty() || products.contains(code) || !listed.insert(code).second) continue;
      code_list.push_back(code);
      missing.emplace_back(std::move(code));
    }
    auto cards = sql_query_in_list(db, NAMES_OF_CODES, {}, std::move(missing), {});
    if (!cards) return std::move(cards).take_error();
    for (Json& card : *cards) {
      std::string code = field_as_string(card, "code");
      named_only.insert(code);
      products.insert_or_assign(std::move(code), std::move(card));
    }
  }

  // Lines of the listed products, merged by id, newest first.
  auto keeps = [&](const Json& line) { return qr_batch.empty() || batch_key(line) == qr_batch; };
  std::unordered_map<int64_t, Json> by_id;
  for (Json& line : *matched) {
    if (keeps(line)) {
      const int64_t id = f64_to_i64_saturating(field_as_f64(line, "id"));
      by_id.insert_or_assign(id, std::move(line));
    }
  }
  if (!code_list.empty()) {
    std::vector<SqlValue> codes(code_list.begin(), code_list.end());
    auto of_codes = sql_query_in_list(db, LINE_IDS_OF_CODES, {store}, std::move(codes), {});
    if (!of_codes) return std::move(of_codes).take_error();
    std::vector<SqlValue> missing;
    for (const Json& line : *of_codes) {
      if (!keeps(line)) continue;
      const int64_t id = f64_to_i64_saturating(field_as_f64(line, "id"));
      if (!by_id.contains(id)) missing.emplace_back(id);
    }
    if (!missing.empty()) {
      auto rows = sql_query_in_list(db, LINES_BY_IDS, {}, std::move(missing), {});
      if (!rows) return std::move(rows).take_error();
      for (Json& line : *rows) {
        const int64_t id = f64_to_i64_saturating(field_as_f64(line, "id"));
        by_id.insert_or_assign(id, std::move(line));
      }
    }
  }
  std::vector<Json> lines;
  lines.reserve(by_id.size());
  for (auto& [id, line] : by_id) lines.push_back(std::move(line));
  sort_rows_by_id_desc(lines);

  // Lines completed from their cards, grouped per product (by place in `lines`).
  std::unordered_map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Json& line = lines[i];
    std::string code(trim_ws(field_as_string(line, "product_code")));
    if (auto it = products.find(code); it != products.end()) {
      const Json& name_en = field_or_null(it->second, "name_en");
      const Json& name = field_or_null(it->second, "name");
      if (value_is_truthy(name_en)) line["product_name"] = name_en;
      else if (!value_is_truthy(field_or_null(line, "product_name")) && value_is_truthy(name)) line["product_name"] = name;
    }
    if (value_is_truthy(field_or_null(line, "batch_number"))) line["batch_number"] = batch_key(line);
    groups[code].push_back(i);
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
      for (std::size_t i : places->second) group.push_back(lines[i]);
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
  parts.items = Json(std::move(lines));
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
  // The lines are written once and sent in both places.
  const std::string items = parts->items_text.empty() ? json_text(parts->items) : std::move(parts->items_text);
  std::string text = json_text(parts->head);
  text.pop_back();  // the head's closing brace: more keys follow
  text.reserve(2 * items.size() + 4096);
  append_json_member(text, "items", items);
  for (const auto& [key, value] : parts->tail.items()) append_json_member(text, key, json_text(value));
  std::string details = "{";
  append_json_member(details, "store", json_text(parts->store));
  append_json_member(details, "items", items);
  append_json_member(details, "stats", json_text(parts->stats));
  details.push_back('}');
  append_json_member(text, "store_details", details);
  text.push_back('}');
  return text;
}

}  // namespace kestov
