// The uncounted report, the pre-inventory figures and code resolution give
// the answers of their earlier row-by-row forms on a generated store. The
// earlier forms live here only: each read whole rows as JSON, looked cards up
// by code in a map and tallied products in ordered maps.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <map>
#include <random>
#include <unordered_set>

#include "core/catalog/catalog_memory.h"
#include "core/catalog/product_lookup.h"
#include "core/catalog/search_query.h"
#include "core/catalog/search_terms.h"
#include "core/codes/clean_code.h"
#include "core/reports/code_resolution.h"
#include "core/util/answers.h"
#include "core/util/figures.h"
#include "core/reports/pre_inventory.h"
#include "core/reports/preinventory_search.h"
#include "core/reports/report_test_support.h"
#include "core/reports/store_search.h"
#include "core/reports/uncounted_report.h"
#include "core/stock/store_details.h"
#include "core/stock/stores.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/orders.h"
#include "core/util/row_ops.h"
#include "core/util/text.h"

namespace kestov {
namespace {

using testing_support::ReportDb;

namespace before {

// Two places serve the money and quantity totals of the uncounted report, four places the stock
// quantities of the pre-inventory figures.
double round2(double x) { return round_finite(x, 2); }
double round4(double x) { return round_finite(x, 4); }

// Empty text does not count as digits. Otherwise a code that cleans to nothing would be padded to
// ten zeros and could find a card of that code.
bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the uncovered rows of the general stock, loads the cards they name in one query, then
// fills and totals the items in row order. The store number picks the heading and is copied into
// the items. It does not narrow the rows, which are those of GENERAL for whichever store is asked.
Json uncounted(ApiContext& ctx, std::string_view store_no, std::string_view category) {
  // A stock row is covered by a line with a quantity above 0 that shares its code or its non-empty
  // barcode and has the same batch, where NULL and empty text count as the same missing batch. The
  // line's store is not tested, so a count in one store covers the row for all. The text ends
  // inside the WHERE clause so that a category condition can be appended.
  static const std::string ROWS =
      "SELECT ir.* FROM inventory_records ir WHERE ir.store_no = 'GENERAL' AND NOT EXISTS (SELECT 1 FROM "
      "stocktake_entries se WHERE (se.product_code = ir.product_code OR (ir.barcode IS NOT NULL AND ir.barcode != '' "
      "AND (ir.barcode = se.gtin OR ir.barcode = se.barcode))) AND ((ir.batch_number IS NOT NULL AND "
      "ir.batch_number != '' AND se.batch_number = ir.batch_number) OR ((ir.batch_number IS NULL OR "
      "ir.batch_number = '') AND (se.batch_number IS NULL OR se.batch_number = ''))) AND se.counted_qty > 0)";
  auto store = resolve_store(ctx, store_no);
  auto store_row = sql_query_one(ctx.conn, "SELECT * FROM stock_stores WHERE store_no = ?", {*store});
  auto rows = category.empty()
                  ? sql_query_rows(ctx.conn, ROWS + " ORDER BY ir.id ASC")
                  : sql_query_rows(ctx.conn, ROWS + " AND ir.item_type = ? ORDER BY ir.id ASC", {std::string(category)});
  // Lists the raw and the cleaned form of a code, with one set guarding both, so a text goes into
  // the query once even if it is the raw form of one row and the cleaned form of another.
  std::vector<SqlValue> codes;
  std::unordered_set<std::string> seen;
  for (const Json& row : *rows) {
    std::string code = field_as_string(row, "product_code");
    if (seen.insert(code).second) codes.emplace_back(code);
    std::string cleaned = clean_code_cell(code);
    if (!cleaned.empty() && seen.insert(cleaned).second) codes.emplace_back(std::move(cleaned));
  }
  auto card_rows = sql_query_in_list(
      ctx.conn, "SELECT code, name_en, name, category, cost_price, selling_price, unit_price FROM products WHERE code IN ({ph})",
      {}, std::move(codes), {});
  // The map points into card_rows, so that result must stay alive and unchanged while the rows are
  // filled in below.
  std::unordered_map<std::string, const Json*> cards;
  for (const Json& card : *card_rows) cards.insert_or_assign(field_as_string(card, "code"), &card);

  Json items = Json::array();
  Json summary = Json::object();
  double sum_qty = 0, sum_cost = 0, sum_sale = 0;
  for (const Json& row : *rows) {
    const std::string code = field_as_string(row, "product_code");
    // The exact code wins over the cleaned one. No zeros are added or removed here, unlike in
    // resolve: a row with 12345 does not reach the card 0000012345 and keeps its own name and
    // prices.
    const Json* card = nullptr;
    if (auto it = cards.find(code); it != cards.end()) {
      card = it->second;
    } else if (std::string cleaned = clean_code_cell(code); !cleaned.empty() && cleaned != code) {
      if (auto again = cards.find(cleaned); again != cards.end()) card = again->second;
    }
    std::string name = field_as_string(row, "product_name");
    const Json& item_type = field_or_null(row, "item_type");
    // A row without a type counts as medicine, and the card's category, if it has one, replaces
    // either value further down. The category filter works earlier, on the raw item_type in SQL,
    // so a filtered list can show items under another category.
    std::string item_category = value_is_truthy(item_type) ? value_as_string(item_type) : "medicine";
    double cost = field_as_f64(row, "cost_price");
    double sale = field_as_f64(row, "selling_price");
    const double qty = field_as_f64(row, "system_qty");
    if (card) {
      const Json& name_en = field_or_null(*card, "name_en");
      const Json& card_name = field_or_null(*card, "name");
      // The card's name_en replaces even a name the row has, while the card's name just fills an
      // empty one.
      if (value_is_truthy(name_en)) name = value_as_string(name_en);
      else if (name.empty()) name = value_is_truthy(card_name) ? value_as_string(card_name) : std::string();
      if (value_is_truthy(field_or_null(*card, "category"))) item_category = value_as_string((*card)["category"]);
      // Prices of the row win, and the card is asked when they are 0. For the selling price the
      // card's unit_price is the second resort: a row without a price on the fixture's card P2,
      // whose selling_price is 0, is listed at 3.25.
      if (cost == 0 && value_is_truthy(field_or_null(*card, "cost_price"))) cost = value_as_f64((*card)["cost_price"]);
      if (sale == 0) {
        const Json& selling = field_or_null(*card, "selling_price");
        const Json& source = value_is_truthy(selling) ? selling : field_or_null(*card, "unit_price");
        if (value_is_truthy(source)) sale = value_as_f64(source);
      }
    }
    // Amounts are rounded per row and the sums add the rounded values, so the totals agree with
    // the lines shown. A quantity of 0.03125 at 2.5 makes 0.078125 and enters the sums as 0.08.
    const double total_cost = round2(qty * cost);
    const double total_sale = round2(qty * sale);
    Json item = Json::object();
    item["id"] = field_or_null(row, "id");
    item["product_code"] = code;
    item["product_name"] = name;
    item["barcode"] = field_as_string(row, "barcode");
    // Trimming and upper-casing happen in the answer alone. The coverage test above compares
    // batches as stored, so a row with ' B2' stays uncounted beside a counted line with 'B2', yet
    // is listed as B2.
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
    // An item keeps an empty category as it is, but the summary needs a name for its key.
    const std::string key = item_category.empty() ? std::string("عام") : item_category;
    if (!summary.contains(key)) summary[key] = Json{{"count", 0}, {"qty", 0}, {"cost", 0}, {"sale", 0}};
    Json& totals = summary[key];
    totals["count"] = totals["count"].get<int64_t>() + 1;
    // These totals are rounded again after each row, whereas the overall sums are rounded once at
    // the end. The two can differ in the last place, so the rows must be added in the same order
    // to give the same text.
    totals["qty"] = round2(value_as_f64(totals["qty"]) + qty);
    totals["cost"] = round2(value_as_f64(totals["cost"]) + total_cost);
    totals["sale"] = round2(value_as_f64(totals["sale"]) + total_sale);
  }
  Json answer = Json::object();
  // A store without a row of its own still gets a heading, made of its resolved number and the
  // default name.
  answer["store"] = store_row->has_value() ? **store_row : Json{{"store_no", *store}, {"store_name", DEFAULT_STORE_NAME}};
  answer["items"] = std::move(items);
  answer["categories_summary"] = std::move(summary);
  answer["stats"] = Json{{"total_uncounted_items", answer["items"].size()},
                         {"total_uncounted_qty", round2(sum_qty)},
                         {"total_uncounted_cost", round2(sum_cost)},
                         {"total_uncounted_sale", round2(sum_sale)}};
  return answer;
}

// Pair key -> product code, each pair on its own.
std::map<std::string, std::string> resolve(ApiContext& ctx, const std::vector<CodeBarcodePair>& pairs) {
  // First gathers the forms under which a card could be stored, for all pairs together, and asks
  // for them in one query. The pairs are then matched in memory, and just those whose code found
  // nothing cost a query for their barcode.
  std::vector<SqlValue> candidates;
  std::unordered_set<std::string> listed;
  auto add = [&](std::string text) {
    if (listed.insert(text).second) candidates.emplace_back(std::move(text));
  };
  for (const auto& [code, barcode] : pairs) {
    std::string cleaned = clean_code_cell(code);
    if (cleaned.empty()) continue;
    add(cleaned);
    // A numeric code may have lost or gained leading zeros, so it is looked up in three forms:
    // 00123 lists itself, 0000000123 and 123.
    if (all_ascii_digits(cleaned)) {
      add(pad_start(cleaned, 10, U'0'));
      add(strip_leading_zeros(cleaned));
    }
  }
  std::unordered_set<std::string> found;
  auto codes = sql_query_in_list(ctx.conn, "SELECT code FROM products WHERE code IN ({ph})", {}, std::move(candidates), {});
  for (const Json& row : *codes) found.insert(field_as_string(row, "code"));
  std::map<std::string, std::string> resolved;
  for (const auto& [code, barcode] : pairs) {
    std::string product;
    const std::string cleaned = clean_code_cell(code);
    // The order decides when several cards fit. With cards 123 and 0000000123 both present, the
    // code 123 takes the card 123 as an exact match, while 00123 takes 0000000123, because the
    // padded form is tried before the stripped one.
    if (found.contains(code)) {
      product = code;
    } else if (!cleaned.empty() && found.contains(cleaned)) {
      product = cleaned;
    } else if (all_ascii_digits(cleaned) && found.contains(pad_start(cleaned, 10, U'0'))) {
      product = pad_start(cleaned, 10, U'0');
    } else if (all_ascii_digits(cleaned) && found.contains(strip_leading_zeros(cleaned))) {
      product = strip_leading_zeros(cleaned);
    }
    // The barcode is asked only after the code has failed, so a wrong barcode cannot pull a known
    // code to another card. The card's own barcode or gtin comes before the extra barcodes: in the
    // fixture UNKNOWN with 622100 becomes P1, and UNKNOWN with 99001 becomes Z.
    if (product.empty() && !barcode.empty()) {
      if (std::string b = clean_code(barcode); !b.empty()) {
        auto card = sql_query_one(ctx.conn, "SELECT code FROM products WHERE barcode = ? OR gtin = ? LIMIT 1", {b, b});
        if (card->has_value()) {
          product = field_as_string(**card, "code");
        } else if (auto extra = sql_query_one(ctx.conn, "SELECT product_code AS code FROM product_barcodes WHERE barcode = ? LIMIT 1", {b});
                   extra->has_value()) {
          product = field_as_string(**extra, "code");
        }
      }
    }
    // A pair that found nothing gets no entry. The figures rely on this to skip its rows.
    if (!product.empty()) resolved.insert_or_assign(code_barcode_key(code, barcode), product);
  }
  return resolved;
}

// Product code -> figures, ordered by code.
std::map<std::string, Json> figures(ApiContext& ctx) {
  // The stock of one product in one store. The row count includes rows that are left out of the
  // batch list, so it can be larger than the number of batches.
  struct Tally {
    Json store_name;
    Json batches = Json::array();
    double total = 0;
    int64_t rows = 0;
  };
  // Loads the names of this profile's stores. A store missing here, as GENERAL may be, is shown
  // under its number.
  StoreNameMap store_names;
  collect_store_names(*sql_query_rows(ctx.conn, "SELECT store_no, store_name FROM stock_stores WHERE profile_id = ?",
                                      {ctx.profile_id}),
                      store_names);
  // The order by expiry date and then id is the order in which the batches are listed later.
  // Missing dates are read as empty text and therefore come first.
  auto rows = sql_query_rows(
      ctx.conn,
      "SELECT product_code, COALESCE(barcode, '') AS barcode, COALESCE(store_no, 'ST-001') AS store_no, "
      "COALESCE(batch_number, '') AS batch_number, COALESCE(expiry_date, '') AS expiry_date, "
      "COALESCE(system_qty, 0) AS system_qty FROM inventory_records WHERE store_no IN "
      "(SELECT 'GENERAL' UNION ALL SELECT store_no FROM stock_stores WHERE profile_id = ?) ORDER BY expiry_date ASC, id ASC",
      {ctx.profile_id});
  std::vector<CodeBarcodePair> pairs;
  std::unordered_set<std::string> seen;
  auto pair_of = [](const Json& row) {
    return CodeBarcodePair{std::string(trim_ws(field_as_string(row, "product_code"))),
                           std::string(trim_ws(field_as_string(row, "barcode")))};
  };
  for (const Json& row : *rows) {
    // Repeated pairs of code and barcode are resolved once. The pairs are trimmed the same way
    // here and in the tally loop below, since the lookup there needs the same key.
    auto pair = pair_of(row);
    if (seen.insert(code_barcode_key(pair.first, pair.second)).second) pairs.push_back(pair);
  }
  const auto resolved = resolve(ctx, pairs);
  std::map<std::string, std::map<std::string, Tally>> products;
  for (const Json& row : *rows) {
    auto pair = pair_of(row);
    auto product = resolved.find(code_barcode_key(pair.first, pair.second));
    if (product == resolved.end()) continue;
    std::string store_no(trim_ws(field_as_string(row, "store_no")));
    if (store_no.empty()) store_no = "ST-001";
    // Tallies are kept under the resolved card and not the stored code, so rows with 12345 and
    // 12345.0 add up in one place under 0000012345.
    auto [at, fresh] = products[product->second].try_emplace(store_no);
    Tally& tally = at->second;
    if (fresh) tally.store_name = store_names.contains(store_no) ? store_names[store_no] : Json(store_no);
    const double qty = field_as_f64(row, "system_qty");
    std::string batch = to_upper_unicode(trim_ws(value_as_string(field_or_null(row, "batch_number"))));
    std::string expiry(trim_ws(field_as_string(row, "expiry_date")));
    tally.total += qty;
    tally.rows += 1;
    // A row with no quantity, batch or date tells nothing and is not listed, but it was already
    // counted above.
    if (qty != 0 || !batch.empty() || !expiry.empty())
      tally.batches.push_back(Json{{"batch_number", batch}, {"expiry_date", expiry}, {"system_qty", round4(qty)}});
  }
  std::map<std::string, Json> out;
  for (const auto& [code, stores] : products) {
    Json listed = Json::array();
    double total = 0;
    int64_t batch_count = 0;
    for (const auto& [store_no, tally] : stores) {
      // Stores whose quantities cancel or fall below zero are dropped whole, batches included: -2
      // and 1.5 leave -0.5 and no entry. The negated test drops a total that is not a number as
      // well.
      if (!(tally.total > 0)) continue;
      total += round4(tally.total);
      batch_count += tally.rows;
      listed.push_back(Json{{"store_no", store_no}, {"store_name", tally.store_name}, {"system_qty", round4(tally.total)},
                            {"batch_count", tally.rows}, {"batches", tally.batches}});
    }
    // A product that lost all its stores has no figures at all, which is how the stock filter
    // treats it as not stocked.
    if (listed.empty()) continue;
    out[code] = Json{{"pre_inventory_stores", listed}, {"pre_inventory_total_qty", round4(total)},
                     {"pre_inventory_batch_count", batch_count}};
  }
  return out;
}

// A typed pre-inventory search without the stock filter, as it was read: the
// matches counted by one statement stopped at 1001, and the page by another
// that ranked the whole cards.
std::pair<std::vector<std::string>, int64_t> preinventory_page(ApiContext& ctx, const std::string& term, int64_t limit,
                                                               int64_t offset) {
  // One set of conditions serves both statements, so the count and the page speak about the same
  // matches. The mode is fixed to start, which is what the comparing test asks for.
  SearchConditions conditions = search_term_conditions(term, "start");
  const FtsClause fts = fts_match_clause(conditions.fts_terms, "p.id");
  std::string where = "(" + conditions.sql + ")";
  std::vector<SqlValue> params = conditions.params;
  // The full-text clause, when there is one, is joined with AND, so it can narrow the matches but
  // not add any.
  if (!fts.empty()) {
    where = "(" + where + " AND " + fts.sql + ")";
    params.insert(params.end(), fts.params.begin(), fts.params.end());
  }
  // The count runs before the ranking values are appended, as its text has no placeholders for
  // them. The inner limit stops it at 1001 matches.
  auto count = sql_query_scalar(ctx.conn, "SELECT COUNT(*) AS c FROM (SELECT 1 FROM products p WHERE " + where +
                                              " LIMIT 1001)", params);
  // Placeholders are filled by position: first the conditions, then the full-text terms, the
  // ranking, the limit and the offset. Appending in another order would bind values to the wrong
  // places.
  params.insert(params.end(), conditions.rank_params.begin(), conditions.rank_params.end());
  params.emplace_back(limit);
  params.emplace_back(offset);
  auto page = sql_query_rows(ctx.conn, "SELECT p.* FROM products p WHERE " + where + " " +
                                           std::string(SEARCH_RANK_ORDER) + " LIMIT ? OFFSET ?", std::move(params));
  std::vector<std::string> codes;
  for (const Json& row : *page) codes.push_back(field_as_string(row, "code"));
  return {codes, *count};
}

// The lines of an in-store search as its statements found them: the
// matching lines by five LIKE tests in the engine, then the lines of every
// listed product by their codes, completed from the cards; with the products
// listed (catalogue matches, then codes known from the lines) and the codes
// of the lines, in the lines' order.
struct SearchLines {
  Json items = Json::array();
  std::vector<std::string> listed, line_codes;
};
// `qr_gtin` and `qr_batch`: what a complete scan in the query gave.
Result<SearchLines> store_search_lines(ApiContext& ctx, std::string_view store_no, std::string_view query,
                                       std::string_view mode, const std::string& qr_gtin, const std::string& qr_batch) {
  // Builds the product list in three steps: the ranked catalogue page, further matches that have
  // lines in this store, then codes seen on matching lines alone. The lines are collected
  // afterwards by id, and the names come last.
  Db& db = ctx.conn;
  const std::string trimmed(trim_ws(query));
  const bool contains = parse_flag(mode);
  auto store = resolve_store(ctx, store_no);
  if (!store) return std::move(store).take_error();
  // A scanned GTIN takes the place of the typed text for the catalogue. Otherwise just leading
  // blanks are removed, so a blank typed at the end still takes part there, while the line
  // patterns below use the text trimmed on both sides.
  const std::string term = !qr_gtin.empty() ? qr_gtin : std::string(trim_start_whitespace(query));
  auto catalog = ranked_cards(db, search_term_conditions(term, mode), 0, STORE_SEARCH_CATALOG_LIMIT,
                              STORE_SEARCH_CATALOG_LIMIT);
  if (!catalog) return std::move(catalog).take_error();
  SearchLines out;
  std::unordered_map<std::string, Json> cards;
  for (Json& row : *catalog) {
    std::string code = field_as_string(row, "code");
    if (cards.contains(code)) continue;
    out.listed.push_back(code);
    cards.emplace(std::move(code), std::move(row));
  }
  // A full page means that the catalogue may hold more matches. These are read without a limit,
  // but kept only if the store has a line for them, so counted products are not lost while
  // uncounted ones past the limit stay out.
  if (catalog->size() >= static_cast<std::size_t>(STORE_SEARCH_CATALOG_LIMIT)) {
    auto all = ranked_cards(db, search_term_conditions(term, mode), 0, -1, -1);
    if (!all) return std::move(all).take_error();
    for (Json& row : *all) {
      std::string code = field_as_string(row, "code");
      if (cards.contains(code)) continue;
      auto held = sql_query_scalar(db, "SELECT COUNT(*) FROM stocktake_entries WHERE store_no = ? AND product_code = ?",
                                   {*store, code});
      if (!held) return std::move(held).take_error();
      if (*held == 0) continue;
      out.listed.push_back(code);
      cards.emplace(std::move(code), std::move(row));
    }
  }
  const std::string text = contains ? "%" + trimmed + "%" : trimmed + "%";
  const std::string upper = to_upper_unicode(trimmed);
  // A scanned batch is looked for anywhere in the text in either mode. This is wider than needed,
  // and the equality tests below bring it back to lines of exactly that batch.
  const std::string batch = !qr_batch.empty() ? "%" + qr_batch + "%" : contains ? "%" + upper + "%" : upper + "%";
  // The typed text goes into the patterns unescaped, so a percent sign or underscore in the query
  // works as a wildcard. The batch column is trimmed and upper-cased in SQL to meet the
  // upper-cased pattern.
  auto matched = sql_query_rows(
      db,
      "SELECT * FROM stocktake_entries WHERE store_no = ? AND (UPPER(TRIM(COALESCE(batch_number, ''))) LIKE ? "
      "OR product_code LIKE ? OR product_name LIKE ? OR barcode LIKE ? OR gtin LIKE ?) ORDER BY id DESC",
      {*store, batch, text, text, text, text});
  if (!matched) return std::move(matched).take_error();
  // Codes found just on lines join the list even if no card exists for them. This loop must run
  // before the lines are moved into the map below, because it still reads them.
  std::vector<SqlValue> missing;
  for (const Json& line : *matched) {
    std::string code(trim_ws(field_as_string(line, "product_code")));
    if (code.empty() || cards.contains(code) ||
        std::find(out.listed.begin(), out.listed.end(), code) != out.listed.end())
      continue;
    out.listed.push_back(code);
    missing.emplace_back(std::move(code));
  }
  auto named = sql_query_in_list(db, "SELECT code, name_en, name FROM products WHERE code IN ({ph})", {},
                                 std::move(missing), {});
  if (!named) return std::move(named).take_error();
  for (Json& card : *named) cards.insert_or_assign(field_as_string(card, "code"), std::move(card));
  auto batch_of = [](const Json& line) { return to_upper_unicode(trim_ws(field_as_string(line, "batch_number"))); };
  // Descending ids put the newest line first. Keying by id also merges the two sources, since a
  // line can match the text and belong to a listed product too.
  std::map<int64_t, Json, std::greater<>> by_id;
  for (Json& line : *matched)
    if (qr_batch.empty() || batch_of(line) == qr_batch) by_id.insert_or_assign(field_as_i64(line, "id"), std::move(line));
  std::vector<SqlValue> codes(out.listed.begin(), out.listed.end());
  auto of_codes = sql_query_in_list(db, "SELECT * FROM stocktake_entries WHERE store_no = ? AND product_code IN ({ph})",
                                    {*store}, std::move(codes), {});
  if (!of_codes) return std::move(of_codes).take_error();
  // Adds the lines of listed products that did not match the text themselves, so a product found
  // by name shows its other lines too. A line already in the map is left alone.
  for (Json& line : *of_codes)
    if (qr_batch.empty() || batch_of(line) == qr_batch) by_id.try_emplace(field_as_i64(line, "id"), std::move(line));
  for (auto& [id, line] : by_id) {
    const std::string code(trim_ws(field_as_string(line, "product_code")));
    if (auto card = cards.find(code); card != cards.end()) {
      const Json& name_en = field_or_null(card->second, "name_en");
      const Json& name = field_or_null(card->second, "name");
      // The card's name_en wins over the line's own name, and the card's name is used just where
      // the line has none.
      if (value_is_truthy(name_en)) line["product_name"] = name_en;
      else if (!value_is_truthy(field_or_null(line, "product_name")) && value_is_truthy(name)) line["product_name"] = name;
    }
    // A missing or empty batch keeps its stored form, so NULL stays null in the answer and does
    // not become empty text.
    if (value_is_truthy(field_or_null(line, "batch_number"))) line["batch_number"] = batch_of(line);
    // Runs in step with the items: the code at one index belongs to the line at that index. The
    // test groups lines by this, and the code is held trimmed here while the item keeps it as
    // stored.
    out.line_codes.push_back(code);
    out.items.push_back(std::move(line));
  }
  return out;
}

}  // namespace before

// A store of every awkward form at once: codes that lost or gained leading
// zeros or carry ".0", codes known only by their barcode or an extra
// barcode, batches in other cases and with spaces, missing batches and
// expiry dates, quantities that cancel, counted lines in several stores.
class ReportAnswers : public ReportDb {
 protected:
  void SetUp() override {
    ReportDb::SetUp();
    // The seed is a constant and this generator's sequence is set by the C++ standard, so a
    // failure can be repeated with the same rows. The remainder in pick is used for the same
    // reason, as the standard distributions may differ between libraries. An extra pick call
    // shifts all the data after it.
    std::mt19937 rng(20261216);
    auto pick = [&](auto const& list) { return list[rng() % std::size(list)]; };
    const std::string codes[] = {"P1", "P2", "0000012345", "123", "0000000123", "777", "A-9", "Z"};
    // The remainders give the cards different gaps. P1 (i = 0) has no name_en and no cost but
    // sells at 7.0, while P2 (i = 1) has a name_en and a cost of 2.5 but no selling price or
    // category, so both kinds of fallback are used.
    for (std::size_t i = 0; i < std::size(codes); ++i) {
      AddProduct({.code = codes[i], .name = "Card " + codes[i], .name_en = i % 3 ? "Name " + codes[i] : "",
                  .barcode = "62210" + std::to_string(i), .gtin = "0622100000000" + std::to_string(i),
                  .cost_price = i % 2 ? 2.5 : 0, .selling_price = i % 4 ? 0 : 7.0, .unit_price = 3.25,
                  .category = i % 3 == 1 ? "" : "cat" + std::to_string(i % 2)});
    }
    AddExtraBarcode("Z", "99001");
    AddStore({.store_no = "ST-001", .name = "One"});
    AddStore({.store_no = "ST-002", .name = "Two"});
    AddStore({.store_no = "ST-900", .name = "Elsewhere", .profile = 2});
    // These meet the cards by different roads: 12345 by padding, 0777 by stripping, '777 ' by
    // trimming. The code p1 names no card, because codes are compared with their letter case, and
    // needs its barcode.
    const char* stock_codes[] = {"P1", "P2", "12345", "12345.0", "00123", "123", "0777", "777 ", "A-9", "UNKNOWN", "", "p1"};
    const char* barcodes[] = {"", "622100", "622101", "99001", "06221000000005", "nothing", " 622107 "};
    // 622100 and 622101 are the barcodes of P1 and P2, 99001 is the extra barcode of Z, and
    // 06221000000005 is the gtin of the card 777 (i = 5). The spaces around 622107 must be trimmed
    // before it finds Z.
    const char* batches[] = {"A1", "a1 ", "", " B2", "B2", "c3"};
    const char* expiries[] = {"", "2027-01-31", " 2026-12-31", "2027-01-31"};
    const double quantities[] = {-2, 0, 1.5, 3, 0.03125, 7};
    const char* item_types[] = {"medicine", "", "cosmetics"};
    // Half of the entries are GENERAL because the uncounted report reads that stock alone. ST-900
    // rows belong to profile 2 and must stay out of the first profile's figures.
    const char* stores[] = {"GENERAL", "GENERAL", "GENERAL", "ST-001", " ST-002 ", "ST-900"};
    for (int i = 0; i < 400; ++i) {
      AddStock({.product_code = pick(stock_codes), .batch_number = pick(batches), .system_qty = pick(quantities),
                .barcode = pick(barcodes), .expiry_date = pick(expiries), .cost_price = i % 3 ? 0 : 1.25,
                .selling_price = i % 5 ? 0 : 4.0, .product_name = i % 2 ? "Row name" : "", .item_type = pick(item_types),
                .store_no = pick(stores)});
    }
    // NULLs are set afterwards in SQL, so that missing values occur both as NULL and as empty
    // text.
    Exec("UPDATE inventory_records SET batch_number = NULL WHERE id % 17 = 0");
    Exec("UPDATE inventory_records SET expiry_date = NULL, barcode = NULL WHERE id % 19 = 0");
    // Half of the choices are 0. Such lines exist but cover nothing, which keeps the test for a
    // quantity above 0 in play.
    const double counted[] = {0, 0, 1, 2};
    for (int i = 0; i < 150; ++i) {
      AddEntry({.store_no = i % 2 ? "ST-001" : "ST-002", .product_code = pick(stock_codes), .batch_number = pick(batches),
                .counted_qty = pick(counted), .gtin = pick(barcodes), .barcode = pick(barcodes)});
    }
    Exec("UPDATE stocktake_entries SET batch_number = NULL WHERE id % 13 = 0");
  }
};

TEST_F(ReportAnswers, TheUncountedReportIsTheSameAsBefore) {
  Exec("UPDATE inventory_records SET product_name = 'Bad \xFF name \"quoted\"\n' WHERE id % 7 = 0");
  for (const char* category : {"", "medicine", "cosmetics", "none of these"}) {
    auto now = uncounted_items_report(ctx(), "ST-001", category);
    ASSERT_TRUE(now.ok()) << now.error();
    // Holds the data to its purpose: the three real categories must list something and the made-up
    // one nothing, so equal answers are not just equal empty ones.
    EXPECT_EQ((*now)["items"].empty(), std::string(category) == "none of these") << category;
    EXPECT_EQ(now->dump(), before::uncounted(ctx(), "ST-001", category).dump()) << category;
    // The text the route sends is the same answer written item by item,
    // whether its items are written in one piece or in many on several threads.
    // Handed on piece by piece as it is written, the pieces join into it.
    const std::string dumped = now->dump(-1, ' ', false, Json::error_handler_t::replace);
    // One row per piece gives the most joins and seven leaves an uneven last piece. The text must
    // not depend on where it was cut.
    for (std::size_t rows_per_piece : {UNCOUNTED_ROWS_PER_PIECE, std::size_t{1}, std::size_t{7}}) {
      auto text = uncounted_items_report_text(ctx(), "ST-001", category, rows_per_piece);
      ASSERT_TRUE(text.ok()) << text.error();
      EXPECT_EQ(*text, dumped) << category << " " << rows_per_piece;
      std::vector<std::string> pieces;
      auto st = write_uncounted_items_report(ctx(), "ST-001", category,
                                             [&](std::string piece) { pieces.push_back(std::move(piece)); }, rows_per_piece);
      ASSERT_TRUE(st.ok()) << st.error();
      std::string joined;
      for (const std::string& piece : pieces) joined += piece;
      EXPECT_EQ(joined, dumped) << category << " " << rows_per_piece;
      // The opening, each piece of items, the totals.
      const std::size_t items = (*now)["items"].size();
      // The division rounds up. Twenty items at seven a piece give (20 + 6) / 7 = 3 pieces of
      // items and 5 in all, and an empty report still gives the opening and the totals.
      EXPECT_EQ(pieces.size(), 2 + (items + rows_per_piece - 1) / rows_per_piece)
          << category << " " << rows_per_piece;
    }
  }
}

// The text the route sends is the JSON form dumped, and that form the earlier
// one, whatever the cells hold: awkward doubles, words in number columns,
// blobs and nulls, invalid UTF-8, control characters, quotes and Arabic, and
// cards whose names and prices fill the item.
TEST_F(ReportAnswers, TheUncountedReportWrittenAsTextIsItsJsonFormDumped) {
  // The updates are split by the remainder of the id by 9, so the groups do not overwrite each
  // other. In this one 0.1 + 0.2 needs 17 digits, and the prices are of a size that is written
  // with an exponent.
  Exec("UPDATE inventory_records SET system_qty = 0.1 + 0.2, cost_price = 1e21, selling_price = 1e-7 WHERE id % 9 = 0");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is stored as a neighbouring
  // value. Both forms have to print that same value.
  Exec("UPDATE inventory_records SET system_qty = 9007199254740993.0, cost_price = -12.0, selling_price = 123456789012.25 "
       "WHERE id % 9 = 1");
  Exec("UPDATE inventory_records SET system_qty = 'abc', cost_price = '', selling_price = ' 7 ' WHERE id % 9 = 2");
  // The cast turns bytes into text without checking them, which is how invalid UTF-8 gets into the
  // column. The control characters beside it need escapes in JSON.
  Exec("UPDATE inventory_records SET product_name = CAST(X'426164FF2022712220' AS TEXT) || char(10, 9, 1, 31, 127) || "
       "'\\ / دواء', barcode = X'00FF', batch_number = ' b' || CAST(X'C3' AS TEXT) || 'é ', item_type = 'دواء' "
       "WHERE id % 9 = 3");
  Exec("UPDATE inventory_records SET product_name = NULL, expiry_date = NULL, barcode = NULL, item_type = NULL, "
       "batch_number = NULL WHERE id % 9 = 4");
  // 5e-324 is the smallest positive double and 1e300 is near the upper end. 2.675 has no exact
  // binary form, which makes it a delicate value to round to two places.
  Exec("UPDATE inventory_records SET system_qty = 2.675, cost_price = 1e300, selling_price = 5e-324, "
       "expiry_date = 'قبل \"2027\"', item_type = X'41', batch_number = X'42' WHERE id % 9 = 5");
  // Zero prices and an empty name make these rows take their values from the card, so the card's
  // awkward cells reach the text too.
  Exec("UPDATE inventory_records SET system_qty = 1e16, cost_price = 0, selling_price = 0, product_name = '' WHERE id % 9 = 6");
  Exec("UPDATE inventory_records SET expiry_date = 20270131, system_qty = -0.0, item_type = 'دواء' WHERE id % 9 = 7");
  // Invalid UTF-8 with nothing else to escape, and valid Arabic that has nothing to escape.
  Exec("UPDATE inventory_records SET barcode = CAST(X'3632FF31' AS TEXT), expiry_date = CAST(X'C3A9E2' AS TEXT), "
       "product_name = 'اسم عربي' WHERE id % 9 = 8");
  Exec("UPDATE products SET name_en = 'Card \"q\"' || char(31) || CAST(X'C3' AS TEXT), category = 'فئة\\' WHERE code = 'P2'");
  // With selling_price missing, the unit price takes over and carries its 17 digits into the item.
  Exec("UPDATE products SET unit_price = 0.30000000000000004, cost_price = 1e-5, selling_price = NULL WHERE code = 'P1'");
  Exec("UPDATE products SET name_en = NULL, name = '', category = NULL, cost_price = 'x' WHERE code = '777'");
  // Rows a counted line covers, or seems to and does not, by the engine's own
  // equality: a blob is not the text of the same bytes, an empty blob is a
  // batch, an empty barcode links nothing, a word counts as a quantity above 0.
  Exec("INSERT INTO inventory_records (product_code, barcode, batch_number, system_qty, store_no) VALUES "
       "('K1', '', X'42', 1, 'GENERAL'), ('K1', '', 'B', 2, 'GENERAL'), ('K2', '', X'', 3, 'GENERAL'), "
       "('K2', '', NULL, 4, 'GENERAL'), ('K3', X'3939', 'Z9', 5, 'GENERAL'), ('K4', '99', 'Z9', 6, 'GENERAL'), "
       "('K5', '', 'Q', 7, 'GENERAL'), ('K6', '', 'Q', 8, 'GENERAL'), ('K7', X'', 'Q', 9, 'GENERAL')");
  // Traces of the pairs: the blob batch X'42' covers the K1 row with the same blob but not the one
  // with the text B. The empty text batch covers the K2 row with NULL but not the one with an
  // empty blob. The word abc covers K5 because SQLite sorts text above numbers.
  Exec("INSERT INTO stocktake_entries (store_no, product_code, gtin, barcode, batch_number, counted_qty) VALUES "
       "('ST-002', 'K1', '', '', X'42', 1), ('ST-002', 'K2', '', '', '', 1), ('ST-001', 'X', X'3939', '', 'Z9', 2), "
       "('ST-001', 'K5', '', '', 'Q', 'abc'), ('ST-001', 'X', '', '', 'Q', 1), ('ST-001', 'X', '', X'', 'Q', 1)");
  {
    auto now = uncounted_items_report(ctx(), "ST-001", "");
    ASSERT_TRUE(now.ok()) << now.error();
    std::map<std::string, int> listed;
    for (const Json& item : (*now)["items"]) listed[field_as_string(item, "product_code")] += 1;
    // K1 by its blob batch, K2 without a batch, K3 by its blob barcode, K5 by
    // a word for its count, K7 by its empty blob barcode.
    const std::map<std::string, int> expected = {{"K1", 1}, {"K2", 1}, {"K4", 1}, {"K6", 1}};
    // Keeps just the two-letter codes of the rows added above, since the generated stock lists
    // others beside them.
    std::map<std::string, int> seen;
    for (const auto& [code, n] : listed) if (code.size() == 2 && code[0] == 'K') seen[code] = n;
    EXPECT_EQ(seen, expected);
  }
  for (const char* store : {"ST-001", "ST-900"}) {
    for (const char* category : {"", "medicine", "دواء"}) {
      auto now = uncounted_items_report(ctx(), store, category);
      ASSERT_TRUE(now.ok()) << now.error();
      EXPECT_FALSE((*now)["items"].empty()) << category;
      // Both dumps replace invalid bytes, as a strict dump would throw on this data. The text form
      // is compared with the JSON form next, which ties all three together.
      EXPECT_EQ(now->dump(-1, ' ', false, Json::error_handler_t::replace),
                before::uncounted(ctx(), store, category).dump(-1, ' ', false, Json::error_handler_t::replace))
          << store << " " << category;
      for (std::size_t rows_per_piece : {UNCOUNTED_ROWS_PER_PIECE, std::size_t{3}}) {
        auto text = uncounted_items_report_text(ctx(), store, category, rows_per_piece);
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(*text, json_text(*now)) << store << " " << category << " " << rows_per_piece;
      }
    }
  }
  auto all = uncounted_items_report_text(ctx(), "ST-001", "");
  ASSERT_TRUE(all.ok());
  EXPECT_NE(all->find("\xEF\xBF\xBD"), std::string::npos);  // an invalid byte, replaced
  EXPECT_NE(all->find("\\u0001"), std::string::npos);
  EXPECT_NE(all->find("0.30000000000000004"), std::string::npos);
  EXPECT_NE(all->find("\\\"2027\\\""), std::string::npos);
}

TEST_F(ReportAnswers, PreInventoryFiguresAndCodeResolutionAreTheSameAsBefore) {
  auto now = pre_inventory_by_store(ctx());
  ASSERT_TRUE(now.ok()) << now.error();
  // Copied into an ordered map so that the dump compares contents and does not depend on how the
  // result is ordered.
  const std::map<std::string, Json> sorted(now->begin(), now->end());
  const auto earlier = before::figures(ctx());
  // Guards against a comparison of two nearly empty results, should the generated data change.
  EXPECT_GT(earlier.size(), 3u);
  EXPECT_EQ(Json(sorted).dump(), Json(earlier).dump());

  // The pairs go in as stored, with their spaces and repeats, while the figures trim theirs first.
  // This puts the resolver's own cleaning to the test.
  std::vector<CodeBarcodePair> pairs;
  for (const Json& row : Rows("SELECT product_code, barcode FROM inventory_records ORDER BY id"))
    pairs.emplace_back(field_as_string(row, "product_code"), field_as_string(row, "barcode"));
  auto resolved = resolve_product_codes(ctx(), pairs);
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(Json(std::map<std::string, std::string>(resolved->begin(), resolved->end())).dump(),
            Json(before::resolve(ctx(), pairs)).dump());
}

TEST_F(ReportAnswers, TheStockFilterKeepsTheProductsWithFiguresInBothForms) {
  // Most cards have stock here, so the filter is written as the cards without.
  for (bool few : {false, true}) {
    // Leaves stock under P1 and p1 alone, so the cards with stock become the few and the filter is
    // written the other way round. The second pass starts from the data of the first.
    if (few) Exec("DELETE FROM inventory_records WHERE product_code NOT IN ('P1', 'p1')");
    std::vector<std::string> expected;
    const auto figures = before::figures(ctx());
    // The expectation is built from the earlier figures and the cards in descending id, which is
    // the order of a blank query. Nothing of the search under test goes into it.
    for (const Json& card : Rows("SELECT code FROM products ORDER BY id DESC"))
      if (figures.contains(field_as_string(card, "code"))) expected.push_back(field_as_string(card, "code"));
    auto answer = preinventory_search(ctx(), "", -1, 0, "start", true);
    ASSERT_TRUE(answer.ok()) << answer.error();
    std::vector<std::string> listed;
    for (const Json& item : (*answer)["items"]) {
      listed.push_back(item["code"].get<std::string>());
      if (auto f = figures.find(listed.back()); f != figures.end()) {
        EXPECT_EQ(item["pre_inventory_stores"], f->second["pre_inventory_stores"]);
      }
    }
    EXPECT_EQ(listed, expected) << (few ? "few stocked" : "most stocked");
    // The total is compared with the whole list because the limit of -1 asks for all rows.
    EXPECT_EQ((*answer)["total"], expected.size());
  }
}

// A typed pre-inventory search ranks and counts its matches in one pass, and
// lists and counts them as its two statements did, across the count's cap and
// whatever the page asks for.
TEST_F(ReportAnswers, ThePreInventorySearchListsAndCountsAsItsTwoStatementsDid) {
  Exec("BEGIN");
  // The 1100 added cards share the word Card in their names, which takes that term past the cap of
  // 1001. Every fifth code starts with NA and every third card lacks a name_en, so other terms
  // find smaller and differently ranked sets.
  for (int i = 0; i < 1100; ++i) {
    const std::string n = std::to_string(i);
    AddProduct({.code = (i % 5 ? "CA" : "NA") + n, .name = "Card " + n, .name_en = i % 3 ? "Name card " + n : "",
                .barcode = "7" + n});
  }
  Exec("COMMIT");
  struct Page {
    int64_t limit, offset;
  };
  // Limit 10 at offset 995 reaches across the 1001st match, and offset 1098 lies wholly behind it,
  // so a page cut at the count's cap would show. A limit of -1 means no limit and a negative
  // offset counts as 0 in SQLite.
  const Page pages[] = {{100, 0}, {10, 995}, {-1, 0}, {5, 1098}, {3, -2}, {0, 0}};
  for (const char* term : {"card", "name", "ca1", "na", "62210", "7", "card 10", "nothing like it"}) {
    for (const Page& page : pages) {
      SCOPED_TRACE(std::string(term) + " limit " + std::to_string(page.limit) + " offset " + std::to_string(page.offset));
      auto now = preinventory_search(ctx(), term, page.limit, page.offset, "start", false);
      ASSERT_TRUE(now.ok()) << now.error();
      std::vector<std::string> listed;
      for (const Json& item : (*now)["items"]) listed.push_back(item["code"].get<std::string>());
      const auto [codes, total] = before::preinventory_page(ctx(), term, page.limit, page.offset);
      EXPECT_EQ(listed, codes);
      EXPECT_EQ((*now)["total"], total);
    }
  }
}

// The in-store search finds, completes and groups the lines that its
// statements did, whatever the lines hold and the query asks: LIKE's
// wildcards typed, letters folded in ASCII only, NULLs, blobs, invalid UTF-8,
// NUL bytes, codes with spaces around, and a scan's batch; and it fails as
// they did when a pattern is longer than the engine takes.
TEST_F(ReportAnswers, TheInStoreSearchFindsTheLinesItsStatementsFound) {
  Exec("INSERT INTO stocktake_entries (store_no, product_code, product_name, barcode, gtin, batch_number, counted_qty) "
       "VALUES ('ST-001', 'X%1', 'Cent % off', '', '', 'p_1', 1), "
       "('ST-001', 'É1', 'élan Éclair', NULL, NULL, 'é1', 2), "
       "('ST-001', 'Q1', NULL, X'5031', X'', X'6131', 1), "
       "('ST-001', X'5032', CAST(X'4974FF6D' AS TEXT), CAST(X'C0AF31' AS TEXT), CAST(X'E282' AS TEXT), NULL, 1), "
       "('ST-001', CAST(X'50FF' AS TEXT), CAST(X'500031' AS TEXT), 'P1', '', ' ', 3), "
       "('ST-001', ' P1 ', 'spaced', '', '', 'ss9', 1), "
       "('ST-001', 'P' || char(65533), 'Replaced', '', '', 'A1', 1), "
       "('ST-001', 'p1', 'lower', '', '', 'straße', 1)");
  // The character 65533 is the replacement character that stands for an invalid byte. A line whose
  // code ends in such a byte reads as the same text as this card's code.
  Exec("INSERT INTO products (code, name, name_en) VALUES ('P' || char(65533), 'Replaced', 'Replaced card'), "
       "('É1', 'élan', ''), ('Q1', CAST(X'4974FF' AS TEXT), NULL)");
  // The query with a zero byte needs its length given, since a plain C string would end there. Its
  // literal is split because \0 followed by 1 would be read as one octal escape.
  const std::string queries[] = {"p1", "P1 ", " a1", "%", "_1", "p_", "x%1", "%off", "é", "É", "ÉCLAIR", "eclair", "\xEF\xBF\xBD",
                           "\xFF", "It", "\xC0", std::string("P\0" "1", 3), "1", "62210", "straße", "STRASSE", "ss", "Z",
                           "(01)06221000000005(10)A1", "(01)06221000000005(10)a1 ", "nothing like it"};
  auto check = [&](const char* store, const std::string& query, const char* mode) {
    SCOPED_TRACE(std::string(store) + " " + query + " " + mode);
    // The search has to run first: the scan it read from the query is handed to the earlier form,
    // which does not parse scans itself.
    auto found = store_search(ctx(), store, query, mode);
    // The scan read from the query is the answer's; the lines are what is compared.
    auto earlier = before::store_search_lines(ctx(), store, query, mode,
                                              found.ok() ? field_as_string(*found, "qr_gtin") : "",
                                              found.ok() ? field_as_string(*found, "qr_batch") : "");
    auto text = store_search_text(ctx(), store, query, mode);
    // The three forms must agree on success before anything else is compared. If they fail, they
    // must fail with the same message.
    ASSERT_EQ(found.ok(), earlier.ok()) << (found.ok() ? earlier.error() : found.error());
    ASSERT_EQ(text.ok(), earlier.ok());
    if (!earlier.ok()) {
      EXPECT_EQ(found.error(), earlier.error());
      EXPECT_EQ(text.error(), earlier.error());
      return;
    }
    EXPECT_EQ(json_text((*found)["items"]), json_text(earlier->items));
    EXPECT_EQ(*text, json_text(*found));
    // The counts and summaries follow the listed products and their lines.
    std::vector<std::string> counted, uncounted;
    for (const std::string& code : earlier->listed) {
      // A listed product counts as counted if at least one line in the answer carries its code.
      // With a scanned batch this looks just at lines of that batch, as the others were already
      // filtered out.
      const bool has_lines = std::find(earlier->line_codes.begin(), earlier->line_codes.end(), code) !=
                             earlier->line_codes.end();
      (has_lines ? counted : uncounted).push_back(code);
    }
    EXPECT_EQ((*found)["counted_matches_count"], counted.size());
    EXPECT_EQ((*found)["uncounted_matches_count"], uncounted.size());
    // Summaries show the counted products first and the uncounted after them, both in listed
    // order, cut at the limit. The counts above are therefore checked before the two lists are
    // joined.
    counted.insert(counted.end(), uncounted.begin(), uncounted.end());
    counted.resize(std::min(counted.size(), STORE_SEARCH_SUMMARIES));
    std::vector<std::string> summarised;
    for (const Json& summary : (*found)["product_summaries"]) {
      const std::string code = summary["product_code"];
      summarised.push_back(code);
      std::vector<Json> group;
      // Picks the lines of one product through the parallel list of codes, which keeps the newest
      // line first within the group.
      for (std::size_t i = 0; i < earlier->line_codes.size(); ++i)
        if (earlier->line_codes[i] == code) group.push_back(earlier->items[i]);
      EXPECT_EQ(summary["batch_rows"], Json(stocktake_entry_json(group))) << code;
    }
    EXPECT_EQ(summarised, counted);
  };
  for (const std::string& query : queries) {
    for (const char* mode : {"start", "contains"}) check("ST-001", query, mode);
  }
  // Again with the catalogue in memory, as the host holds it once started.
  keep_catalog_in_memory(db().shared(), tmp_.file("kestov.db"));
  // The same queries must give the same answers from the catalogue in memory, though its text
  // matching no longer runs through SQL.
  for (const std::string& query : queries) {
    for (const char* mode : {"start", "contains"}) check("ST-001", query, mode);
  }
  // A query longer than the engine's LIKE pattern limit: refused as the
  // statement refused it, and answered as it did for a store without lines.
  AddStore({.store_no = "ST-004", .name = "No lines"});
  // The limit is 8 bytes and stays on this connection, which is why these checks come last. The
  // long query exceeds it, while %p1% takes 4 bytes and still passes. In ST-004 no line exists, so
  // the line patterns are not evaluated and cannot fail.
  sqlite3_limit(db().handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 8);
  for (const char* mode : {"start", "contains"}) {
    check("ST-001", "longer than eight", mode);
    check("ST-001", "p1", mode);
    check("ST-004", "longer than eight", mode);
  }
  // The check above just compares two forms with each other. These two lines pin the outcome
  // itself: an error where lines exist, an answer where none do.
  EXPECT_FALSE(store_search(ctx(), "ST-001", "longer than eight", "start").ok());
  EXPECT_TRUE(store_search(ctx(), "ST-004", "longer than eight", "start").ok());
}

// The store answers read the same rows whichever index the store totals use.
TEST_F(ReportAnswers, StoreDetailsAndInStoreSearchAreTheSameWithoutTheStoreTotalsIndex) {
  // Collects the answers as a list of texts so that one comparison covers two stores, with and
  // without a search text, and five in-store queries. Inside, the text forms are compared with the
  // JSON forms as well.
  auto answers = [&] {
    std::vector<std::string> out;
    for (const char* store : {"ST-001", "ST-002"}) {
      for (const char* search : {"", "P"}) {
        auto details = store_details(ctx(), store, search);
        EXPECT_TRUE(details.ok()) << details.error();
        out.push_back(details.ok() ? details->dump() : "");
        auto text = store_details_text(ctx(), store, search);
        EXPECT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(text.ok() ? *text : "", details.ok() ? json_text(*details) : "") << store << " " << search;
      }
      for (const char* query : {"", "p1", "12345", "a1", "(01)06221000000005(10)A1"}) {
        auto found = store_search(ctx(), store, query, "contains");
        EXPECT_TRUE(found.ok()) << found.error();
        if (!found.ok()) continue;
        // The lines are listed twice in one answer, and both lists agree.
        EXPECT_EQ((*found)["items"], (*found)["store_details"]["items"]) << store << " " << query;
        out.push_back(found->dump());
        // The text the route sends is the same answer.
        auto text = store_search_text(ctx(), store, query, "contains");
        EXPECT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(text.ok() ? *text : "", found->dump(-1, ' ', false, Json::error_handler_t::replace)) << store << " " << query;
      }
    }
    return out;
  };
  const auto with_index = answers();
  // A total of 0 would be the same with any index, so the test first makes sure that there is
  // something to sum.
  auto totals = store_totals(ctx(), "ST-001");
  ASSERT_TRUE(totals.ok()) << totals.error();
  EXPECT_NE(field_as_f64(totals->system, "total_sys_qty"), 0);
  // Without this index the engine must find another way to the same rows. The answers may not
  // change in content or order.
  Exec("DROP INDEX idx_stk_store_code_qty");
  EXPECT_EQ(answers(), with_index);
}

// The text forms of store details and of the in-store search are their JSON
// forms dumped, whatever the cells hold: awkward doubles, numbers in text
// columns, blobs, nulls, invalid UTF-8 and control characters, lines the
// cards or the general stock complete, and a store with no lines.
TEST_F(ReportAnswers, StoreAnswersWrittenAsTextAreTheirJsonFormsDumped) {
  AddStore({.store_no = "ST-003", .name = "Empty \"quoted\" \x01"});
  // The next updates go by the remainder of the id by 7 and do not overlap. The later ones by 11
  // and 13 do overlap them on purpose or by chance, so some lines combine several awkward cells.
  Exec("UPDATE stocktake_entries SET cost_price = 0.1 + 0.2, selling_price = 1e21, counted_qty = 1e-7 WHERE id % 7 = 0");
  Exec("UPDATE stocktake_entries SET cost_price = -12.0, selling_price = 123456789012.25, system_qty = 9007199254740993.0 "
       "WHERE id % 7 = 1");
  Exec("UPDATE stocktake_entries SET cost_price = 'abc', selling_price = '', system_qty = ' 7 ' WHERE id % 7 = 2");
  Exec("UPDATE stocktake_entries SET product_name = CAST(X'426164FF2022712220' AS TEXT) || char(10, 9, 1, 31, 127) || "
       "'\\ / دواء', barcode = X'00FF' WHERE id % 7 = 3");
  Exec("UPDATE stocktake_entries SET product_name = NULL, expiry_date = NULL, gtin = NULL WHERE id % 7 = 4");
  Exec("UPDATE stocktake_entries SET expiry_date = '2027-02-28', system_qty = 4, cost_price = 1e300, "
       "selling_price = 5e-324, batch_number = '  x9  ' WHERE id % 7 = 5");
  // A line marked as a new batch also gets a blob for its batch, so the mark and the odd batch
  // meet on one line.
  Exec("UPDATE stocktake_entries SET is_new_batch = 1, counted_qty = 3, batch_number = X'41' WHERE id % 11 = 0");
  Exec("UPDATE products SET name_en = 'Card \"q\"' || char(31) || CAST(X'C3' AS TEXT) WHERE code = 'P2'");
  Exec("UPDATE products SET unit_price = 0.30000000000000004, cost_price = 1e-5 WHERE code = '777'");
  Exec("UPDATE inventory_records SET cost_price = 2.675, selling_price = 1e16 WHERE id % 3 = 0");
  // Codes the lines hold in other forms than their cards': with spaces around,
  // as invalid UTF-8 (whose text names the card of the replaced form), as a
  // blob of a card's bytes, and empty while a card has the empty code.
  Exec("UPDATE stocktake_entries SET product_code = ' P1 ' WHERE id % 13 = 1");
  // Read as text, this code becomes P and the replacement character, the code of a card inserted
  // below. The last checks look for that card's name.
  Exec("UPDATE stocktake_entries SET product_code = CAST(X'50FF' AS TEXT) WHERE id % 13 = 2");
  Exec("UPDATE stocktake_entries SET product_code = X'5032' WHERE id % 13 = 3");
  Exec("INSERT INTO products (code, name, name_en, cost_price) VALUES ('P' || char(65533), 'Replaced', 'Replaced', 9.5), "
       "('', 'Empty', 'Empty card', 8.5)");

  // Counts lines that show the expiry date 2027-01-31. The lines here are given either 2027-02-28
  // or no date, so that date can come just from the general stock.
  int completed_from_stock = 0;
  for (const char* store : {"ST-001", "ST-002", "ST-003"}) {
    for (const char* search : {"", "P", "a1", "\xFF", "matches nothing"}) {
      auto details = store_details(ctx(), store, search);
      ASSERT_TRUE(details.ok()) << details.error();
      auto text = store_details_text(ctx(), store, search);
      ASSERT_TRUE(text.ok()) << text.error();
      EXPECT_EQ(*text, json_text(*details)) << store << " " << search;
      // ST-003 has no lines, so the form of an empty list is compared here too, for a store name
      // that itself needs escapes.
      if (std::string(store) == "ST-003") {
        EXPECT_TRUE((*details)["items"].empty());
      }
      for (const Json& line : (*details)["items"]) completed_from_stock += field_as_string(line, "expiry_date") == "2027-01-31";
    }
    for (const char* query : {"", "p1", "a1", "(01)06221000000005(10)A1"}) {
      auto found = store_search(ctx(), store, query, "contains");
      ASSERT_TRUE(found.ok()) << found.error();
      auto text = store_search_text(ctx(), store, query, "contains");
      ASSERT_TRUE(text.ok()) << text.error();
      EXPECT_EQ(*text, json_text(*found)) << store << " " << query;
    }
  }
  // The general stock filled some lines (their own expiry dates were left empty).
  EXPECT_GT(completed_from_stock, 0);
  auto all = store_details_text(ctx(), "ST-001", "");
  ASSERT_TRUE(all.ok());
  EXPECT_NE(all->find("\xEF\xBF\xBD"), std::string::npos);  // the invalid byte, replaced
  EXPECT_NE(all->find("\\u0001"), std::string::npos);
  EXPECT_NE(all->find("0.30000000000000004"), std::string::npos);
  EXPECT_NE(all->find("\"Replaced\""), std::string::npos);  // the card of the invalid code's text
  EXPECT_EQ(all->find("Empty card"), std::string::npos);      // an empty code finds no card
}

// A reader hands out the store details it kept while nothing has been
// committed since, and sees every commit at the next ask: to a line, to a card
// the lines read, and a database restored into the file. Each ask runs in a
// read transaction, as the host's reads do.
TEST_F(ReportAnswers, StoreDetailsKeptOnAReaderFollowEveryCommit) {
  // Opened read-only and without SQLite's own locking, so this connection may be used by one
  // thread at a time. Changes come from the fixture's connection and reach the reader as commits
  // of another.
  auto opened = Db::open(tmp_.file("kestov.db"), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Db& reader = **opened;
  // The transaction gives the whole ask one view of the data, and the rollback ends it with
  // nothing to undo. It must end before the next ask, or the reader would go on seeing the old
  // state.
  auto ask = [&](int64_t profile, const char* store, const char* search) {
    EXPECT_TRUE(reader.exec_cached("BEGIN").ok());
    ApiContext on_reader{reader, profile, ""};
    auto kept = kept_store_details_text(on_reader, store, search);
    EXPECT_TRUE(reader.exec_cached("ROLLBACK").ok());
    EXPECT_TRUE(kept.ok()) << kept.error();
    return kept.ok() ? *kept : nullptr;
  };
  // What a connection that keeps nothing answers now.
  auto fresh = [&](int64_t profile, const char* store, const char* search) {
    // A new connection for each call has nothing kept from before, which makes its answer the
    // measure for the reader's.
    auto other = Db::open(tmp_.file("kestov.db"), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    EXPECT_TRUE(other.ok()) << other.error();
    ApiContext on_other{**other, profile, ""};
    auto text = store_details_text(on_other, store, search);
    EXPECT_TRUE(text.ok()) << text.error();
    return text.ok() ? *text : "";
  };

  // Held for the rest of the test. While it lives its address cannot be given to another object,
  // so an equal pointer below means that the very same text was handed out again.
  const auto first = ask(1, "ST-001", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text(), fresh(1, "ST-001", ""));
  // Asked again unchanged: the same text, not read again.
  EXPECT_EQ(ask(1, "ST-001", "").get(), first.get());
  // Another store, another search and another profile are answered for themselves.
  for (auto [profile, store, search] : {std::tuple{1, "ST-002", ""}, std::tuple{1, "ST-001", "P"},
                                        std::tuple{2, "ST-001", ""}}) {
    // Store, search and profile must all belong to the key under which a text is kept. If one were
    // left out, the text of the first ask would come back here.
    const auto other = ask(profile, store, search);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->text(), fresh(profile, store, search)) << profile << " " << store << " " << search;
    EXPECT_NE(other->text(), first->text()) << profile << " " << store << " " << search;
  }

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The in-store search reads the store totals the reader keeps.
  auto search = [&](const char* query, bool on_reader) {
    auto other = Db::open(tmp_.file("kestov.db"), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    EXPECT_TRUE(other.ok()) << other.error();
    // Picks the reader or the connection just opened, so both run exactly the same steps and
    // differ only in what they may have kept.
    Db& conn = on_reader ? reader : **other;
    EXPECT_TRUE(conn.exec_cached("BEGIN").ok());
    ApiContext on_conn{conn, 1, ""};
    auto text = store_search_text(on_conn, "ST-001", query, "contains");
    EXPECT_TRUE(conn.exec_cached("ROLLBACK").ok());
    EXPECT_TRUE(text.ok()) << text.error();
    return text.ok() ? *text : "";
  };
  // The changes add up: the restored file is a copy made after the renaming, so it holds the new
  // card name as well as the new line names. The final checks look for both.
  const Case cases[] = {
      {"a serial scanned into the store, which only its totals show",
       [&] { Exec("INSERT INTO stocktake_scanned_serials (serial_number, product_code, store_no) VALUES ('S9', 'P1', 'ST-001')"); }},
      {"a line counted again",
       [&] {
         Exec("UPDATE stocktake_entries SET counted_qty = counted_qty + 1 WHERE id = (SELECT MAX(id) FROM "
              "stocktake_entries WHERE store_no = 'ST-001')");
       }},
      {"a card the lines read renamed", [&] { Exec("UPDATE products SET name_en = 'Renamed card' WHERE code = 'P1'"); }},
      {"a database restored into the file through the backup API",
       [&] {
         const std::string copy = tmp_.file("restored.db");
         Exec("VACUUM INTO '" + copy + "'");
         auto source = Db::open(copy, SQLITE_OPEN_READWRITE);
         ASSERT_TRUE(source.ok()) << source.error();
         ASSERT_TRUE(sql_execute(**source, "UPDATE stocktake_entries SET product_name = 'Restored line' WHERE "
                                           "store_no = 'ST-001'").ok());
         // Writes the copy's pages over the fixture's database, the first handle being the
         // destination. The reader is not told and has to notice the new content at its next ask.
         sqlite3_backup* backup = sqlite3_backup_init(db().handle(), "main", (*source)->handle(), "main");
         ASSERT_NE(backup, nullptr) << db().error_text();
         EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
         EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = ask(1, "ST-001", "");
    ASSERT_TRUE(before);
    // Confirms that the text is really being kept at this point. Otherwise the change would not
    // put anything kept to the test.
    EXPECT_EQ(ask(1, "ST-001", "").get(), before.get());
    const std::string searched = search("p1", true);
    EXPECT_EQ(searched, search("p1", false));
    c.change();
    const auto after = ask(1, "ST-001", "");
    ASSERT_TRUE(after);
    EXPECT_NE(after->text(), before->text());
    EXPECT_EQ(after->text(), fresh(1, "ST-001", ""));
    const std::string searched_after = search("p1", true);
    // The case of the scanned serial is the reason to check the search separately, since it shows
    // in the store's totals and in no line.
    EXPECT_NE(searched_after, searched);
    EXPECT_EQ(searched_after, search("p1", false));
  }
  const auto last = ask(1, "ST-001", "");
  EXPECT_NE(last->text().find("Renamed card"), std::string::npos);
  EXPECT_NE(last->text().find("Restored line"), std::string::npos);
}


// The readers of one database share the cards, general-stock sums and store
// lines they keep across commits, as a pool's readers do. After every kind of
// commit the next ask, on whichever reader, answers as a connection that
// keeps nothing, and the totals worked out from the lines are those of the
// statements.
TEST_F(ReportAnswers, StoreDetailsAfterEachCommitAreThoseOfAConnectionThatKeepsNothing) {
  std::vector<std::unique_ptr<Db>> readers;
  for (int i = 0; i < 2; ++i) {
    auto opened = Db::open(tmp_.file("kestov.db"), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    ASSERT_TRUE(opened.ok()) << opened.error();
    (*opened)->share_values_of(db());
    readers.push_back(std::move(*opened));
  }
  // Runs on across calls and makes consecutive asks alternate between the two readers, so an ask
  // can meet values that the other reader worked out.
  std::size_t turn = 0;
  const std::tuple<const char*, const char*> asks[] = {{"ST-001", ""}, {"ST-002", ""}, {"ST-001", "P"}, {"ST-002", "a1"}};
  // Every ask's answer on the next reader, each checked against the JSON form
  // on a connection of its own, whose cards and totals come from the statements.
  auto answers = [&] {
    std::string all;
    for (auto [store, search] : asks) {
      Db& reader = *readers[turn++ % readers.size()];
      EXPECT_TRUE(reader.exec_cached("BEGIN").ok());
      ApiContext on_reader{reader, 1, ""};
      auto kept = kept_store_details_text(on_reader, store, search);
      EXPECT_TRUE(reader.exec_cached("ROLLBACK").ok());
      auto other = Db::open(tmp_.file("kestov.db"), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
      EXPECT_TRUE(other.ok()) << other.error();
      ApiContext on_other{**other, 1, ""};
      // The expected answer comes from the JSON form on a new connection, so neither the kept
      // values nor the text writer has a part in it.
      auto tree = store_details(on_other, store, search);
      EXPECT_TRUE(kept.ok() && tree.ok());
      // An early return gives back what was collected so far. The failure is already recorded, and
      // going on would read a result that does not exist.
      if (!kept.ok() || !tree.ok()) return all;
      EXPECT_EQ((*kept)->text(), json_text(*tree)) << store << " '" << search << "'";
      all.append((*kept)->text()).push_back('\n');
    }
    // The in-store search, which keeps the store's lines across commits too.
    for (const char* store : {"ST-001", "ST-002"}) {
      for (const char* query : {"p1", "a1", "(01)06221000000005(10)A1"}) {
        Db& reader = *readers[turn++ % readers.size()];
        EXPECT_TRUE(reader.exec_cached("BEGIN").ok());
        ApiContext on_reader{reader, 1, ""};
        auto kept = store_search_text(on_reader, store, query, "contains");
        EXPECT_TRUE(reader.exec_cached("ROLLBACK").ok());
        auto other = Db::open(tmp_.file("kestov.db"), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        EXPECT_TRUE(other.ok()) << other.error();
        ApiContext on_other{**other, 1, ""};
        auto tree = store_search(on_other, store, query, "contains");
        EXPECT_TRUE(kept.ok() && tree.ok());
        if (!kept.ok() || !tree.ok()) return all;
        EXPECT_EQ(*kept, json_text(*tree)) << store << " '" << query << "'";
        all.append(*kept).push_back('\n');
      }
    }
    return all;
  };
  // Makes a subquery and not a number, so the line is chosen when the statement runs. After a
  // deletion MAX finds the line that is now last, and for an empty store it gives NULL, which
  // matches no id.
  auto line_of = [](const char* store, const char* which) {
    return std::string("(SELECT ") + which + "(id) FROM stocktake_entries WHERE store_no = '" + store + "')";
  };
  struct Case {
    const char* what;
    std::vector<std::string> sql;
  };
  // The cases build on each other and their order matters, as the last one empties ST-002. The
  // large counts sit around 2^52: 4503599627370497 is 2^52 + 1, and with 4503599627370499 it sums
  // to 9007199254740996, past 2^53, where doubles no longer hold every integer. The recursive
  // insert writes 100001 rows into the log before the line is changed.
  const Case cases[] = {
      {"a card the lines read renamed and priced",
       {"UPDATE products SET name_en = 'Renamed', cost_price = 4.75, selling_price = 0, unit_price = 1.5 WHERE code = 'P1'"}},
      {"a card deleted", {"DELETE FROM products WHERE code = 'P2'"}},
      {"a card made for a code that had none",
       {"INSERT INTO products (code, name, name_en, cost_price, selling_price) VALUES ('UNKNOWN', 'New', '', 0.35, 1.05)"}},
      {"a general-stock quantity changed",
       {"UPDATE inventory_records SET system_qty = system_qty + 2.5, cost_price = 0.7 WHERE id = (SELECT MIN(id) FROM "
        "inventory_records WHERE store_no = 'GENERAL' AND product_code = 'P1')"}},
      {"a general-stock row added",
       {"INSERT INTO inventory_records (product_code, batch_number, system_qty, cost_price, selling_price, store_no) "
        "VALUES ('A-9', 'A1', 0.1, 0.2, 0.3, 'GENERAL')"}},
      {"rows moved out of the general stock",
       {"UPDATE inventory_records SET store_no = 'ST-001' WHERE store_no = 'GENERAL' AND product_code = '123'"}},
      {"a serial scanned", {"INSERT INTO stocktake_scanned_serials (serial_number, product_code, store_no) VALUES ('S9', 'P1', 'ST-001')"}},
      {"a line counted again", {"UPDATE stocktake_entries SET counted_qty = counted_qty + 1 WHERE id = " + line_of("ST-001", "MAX")}},
      {"a line of a product not counted before counted",
       {"UPDATE stocktake_entries SET counted_qty = 4, product_code = 'NEW-CODE' WHERE id = " + line_of("ST-001", "MIN")}},
      {"a line deleted", {"DELETE FROM stocktake_entries WHERE id = " + line_of("ST-001", "MAX")}},
      {"a line scanned into the store",
       {"INSERT INTO stocktake_entries (store_no, product_code, batch_number, counted_qty) VALUES ('ST-001', 'P1', 'A1', 1)"}},
      {"a line moved to the other store", {"UPDATE stocktake_entries SET store_no = 'ST-002' WHERE id = " + line_of("ST-001", "MAX")}},
      {"a line given another id", {"UPDATE stocktake_entries SET id = 5000 WHERE id = " + line_of("ST-002", "MIN")}},
      {"lines written past what the log of written lines holds",
       {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001) "
        "INSERT INTO entry_changes (entry_id) SELECT 0 FROM n",
        "UPDATE stocktake_entries SET counted_qty = counted_qty + 2 WHERE id = " + line_of("ST-002", "MAX")}},
      {"new batches marked in every form",
       {"UPDATE stocktake_entries SET is_new_batch = 1 WHERE id % 5 = 0", "UPDATE stocktake_entries SET is_new_batch = 2 WHERE id % 5 = 1",
        "UPDATE stocktake_entries SET is_new_batch = 'yes' WHERE id % 5 = 2",
        "UPDATE stocktake_entries SET is_new_batch = NULL WHERE id % 5 = 3"}},
      {"counts far above the others, still summed exactly",
       {"UPDATE stocktake_entries SET counted_qty = 4503599627370497 WHERE id = " + line_of("ST-001", "MAX"),
        "UPDATE stocktake_entries SET counted_qty = -3 WHERE id = " + line_of("ST-001", "MIN")}},
      {"counts whose sum leaves the exact integers",
       {"UPDATE stocktake_entries SET counted_qty = 4503599627370497 WHERE id = " + line_of("ST-002", "MAX"),
        "UPDATE stocktake_entries SET counted_qty = 4503599627370499 WHERE id = " + line_of("ST-002", "MIN")}},
      {"a part of a pack counted", {"UPDATE stocktake_entries SET counted_qty = 0.1 WHERE id = " + line_of("ST-001", "MAX")}},
      {"a count held as a word, a blob and nothing",
       {"UPDATE stocktake_entries SET counted_qty = 'x' WHERE id = " + line_of("ST-001", "MAX"),
        "UPDATE stocktake_entries SET counted_qty = X'01' WHERE id = " + line_of("ST-002", "MAX"),
        "UPDATE stocktake_entries SET counted_qty = NULL WHERE id = " + line_of("ST-002", "MIN")}},
      {"a code held as a blob", {"UPDATE stocktake_entries SET product_code = X'5031', counted_qty = 1 WHERE id = " + line_of("ST-001", "MAX")}},
      {"a store emptied", {"DELETE FROM stocktake_entries WHERE store_no = 'ST-002'"}},
  };
  std::string before = answers();
  // Asks a second time without a change, so that the kept values themselves are used and compared
  // before the first commit.
  EXPECT_EQ(answers(), before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& sql : c.sql) Exec(sql);
    const std::string after = answers();
    // A change that did not show in the answers would prove nothing, so each case must alter them.
    // The repeat after it checks that what is kept from the new state is right as well.
    EXPECT_NE(after, before);
    EXPECT_EQ(answers(), after);
    // The next case is measured against the state this one leaves behind, not against the first.
    before = after;
  }
}

}  // namespace
}  // namespace kestov
