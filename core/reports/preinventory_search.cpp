/*
 * Answers a product search and attaches to each product found the quantities recorded before the
 * count. preinventory_search takes a scan out of the text if there is one, asks
 * query_names_known_code whether other text points straight at a product, and so decides whether
 * the stock filter applies. Blank text lists products by id; other text is matched by term and,
 * unless a scan gave a GTIN, by batch number, then ranked. The filter, the batch rows and the
 * stocked count are kept on the connection for one profile at a time or keyed by profile, and a
 * data mark must be taken before the data it stands for is read.
 */
#include "core/reports/preinventory_search.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/catalog/product_lookup.h"
#include "core/catalog/search_query.h"
#include "core/catalog/search_terms.h"
#include "core/codes/clean_code.h"
#include "core/codes/gtin.h"
#include "core/codes/keyboard_layout.h"
#include "core/codes/scan_parser.h"
#include "core/db/kept_values.h"
#include "core/db/query.h"
#include "core/reports/code_resolution.h"
#include "core/reports/pre_inventory.h"
#include "core/reports/row_reader.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/orders.h"
#include "core/util/rows.h"
#include "core/util/text.h"

namespace kestov {
namespace {

// Every distinct (code, barcode, batch) of the profile's stock rows with a
// batch number, in the order the engine reads them: the rows a search over
// batch numbers picks from.
constexpr const char* BATCH_ROWS =
    "SELECT DISTINCT product_code, COALESCE(barcode, '') AS barcode, UPPER(TRIM(batch_number)) AS batch_number "
    "FROM inventory_records WHERE batch_number IS NOT NULL AND TRIM(batch_number) != '' AND store_no IN "
    "(SELECT 'GENERAL' UNION ALL SELECT store_no FROM stock_stores WHERE profile_id = ?)";

// Lists of product codes go in as one bound JSON array.
constexpr const char* CODE_IN_LIST = "p.code IN (SELECT value FROM json_each(?))";
// The stock filter when most cards have stock: the cards read without stock
// are left out instead, and cards made after that read are not let in.
constexpr const char* CODE_NOT_IN_LIST = "(p.code NOT IN (SELECT value FROM json_each(?)) AND p.id <= ?)";
constexpr const char* COUNT_CARDS = "SELECT COUNT(*) AS c FROM products";
constexpr const char* CARD_CODES = "SELECT id, code FROM products";

// {0} stands in three places, so the list of forms has to be bound three times over.
constexpr const char* KNOWN_CARD = "SELECT 1 AS x FROM products WHERE code IN ({0}) OR barcode IN ({0}) OR gtin IN ({0}) LIMIT 1";
constexpr const char* KNOWN_EXTRA_BARCODE = "SELECT 1 AS x FROM product_barcodes WHERE barcode IN ({0}) LIMIT 1";

constexpr std::size_t PADDED_CODE_WIDTH = 10;

// Empty text gives false; without that check all_of would call it all digits.
bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Puts the same n marks in place of each {0}, so the caller binds n values per occurrence:
// KNOWN_CARD with 2 forms takes 6 values, KNOWN_EXTRA_BARCODE takes 2.
std::string with_placeholders(std::string_view sql, std::size_t n) {
  const std::string marks = sql_placeholders(n);
  std::string out;
  for (std::size_t i = 0; i < sql.size();) {
    if (sql.substr(i, 3) == "{0}") {
      out += marks;
      i += 3;
    } else {
      out.push_back(sql[i++]);
    }
  }
  return out;
}

// One bound value however many codes there are, so the statement text does not grow with the list.
// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw.
SqlValue codes_as_json_array(const std::vector<std::string>& codes) {
  Json array = Json::array();
  for (const std::string& c : codes) array.push_back(c);
  return array.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The condition that keeps the cards with stock figures, with its values:
// the codes with figures, or, when they are most of the catalogue, the codes
// without.
struct StockFilter {
  // Holds as many marks as params has values, in the same order; a caller that joins it into a
  // longer statement must add the params at the matching place.
  std::string clause;
  std::vector<SqlValue> params;
};

// Picks the shorter list to bind. With 10 cards and 5 listed codes, 10 <= 10 binds the 5 codes;
// with 6 listed, 12 > 10 reads the catalogue and binds the codes that have no figures.
Result<StockFilter> read_stock_filter(Db& db, const PreInventory& figures) {
  auto cards = sql_query_scalar(db, COUNT_CARDS);
  if (!cards) return std::move(cards).take_error();
  if (static_cast<int64_t>(figures.listed_count()) * 2 <= *cards) {
    return StockFilter{CODE_IN_LIST, {codes_as_json_array(figures.listed())}};
  }
  std::vector<std::string> without;
  int64_t last_id = 0;
  auto reader = RowReader::open(db, CARD_CODES);
  if (!reader) return std::move(reader).take_error();
  for (;;) {
    auto more = reader->next();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    // The highest id seen becomes the bound of the NOT IN form: a card added later is missing from
    // the list of codes without stock and would otherwise pass as stocked.
    last_id = std::max(last_id, f64_to_i64_saturating(reader->number(0)));
    std::string code = reader->text(1);
    if (!figures.contains(code)) without.push_back(std::move(code));
  }
  return StockFilter{CODE_NOT_IN_LIST, {codes_as_json_array(without), SqlValue(last_id)}};
}

constexpr const char* KEPT_STOCK_FILTER = "pre-inventory stock filter";

// A stock filter kept on the connection with the figures it was made from
// (not kept alive by it once newer figures replace them).
struct KeptStockFilter {
  int64_t profile_id = 0;
  std::weak_ptr<const PreInventory> figures;
  std::shared_ptr<const StockFilter> filter;
};

// The stock filter of `figures`, kept between searches like the figures:
// `mark` was taken before the figures were read (nullopt: keep nothing).
Result<std::shared_ptr<const StockFilter>> kept_stock_filter(ApiContext& ctx, const std::optional<Db::DataMark>& mark,
                                                           const std::shared_ptr<const PreInventory>& figures) {
  if (mark) {
    auto kept = std::static_pointer_cast<const KeptStockFilter>(ctx.conn.kept(KEPT_STOCK_FILTER, *mark));
    // The filter is reused only for the very same figures object. Once that object is gone lock()
    // gives null, which differs from the figures in hand, so the filter is made again.
    if (kept && kept->profile_id == ctx.profile_id && kept->figures.lock() == figures) return kept->filter;
  }
  auto read = read_stock_filter(ctx.conn, *figures);
  if (!read) return std::move(read).take_error();
  auto filter = std::make_shared<const StockFilter>(std::move(*read));
  // Stored under the caller's earlier mark, not a fresh one, so that a commit made while the
  // figures or cards were being read is not hidden behind a newer mark.
  if (mark) {
    ctx.conn.keep(KEPT_STOCK_FILTER, *mark,
                  std::make_shared<const KeptStockFilter>(KeptStockFilter{ctx.profile_id, figures, filter}));
  }
  return filter;
}

constexpr const char* KEPT_BATCH_ROWS = "pre-inventory batch rows";
constexpr const char* KEPT_STOCKED_CARDS = "pre-inventory stocked cards";

// One row of BATCH_ROWS: its columns as a JsonRow holds them, and the batch
// number as the engine matches it.
struct BatchRow {
  // All four values come from the columns of BATCH_ROWS, so batch_as_stored too is the trimmed,
  // upper-cased text and not the table's own spelling.
  Json code, barcode, batch;
  std::string batch_as_stored;
};

// The name it is kept under is the same for all profiles, so the profile is recorded here and
// compared before the rows are reused.
struct KeptBatchRows {
  int64_t profile_id = 0;
  std::vector<BatchRow> rows;
};

// BATCH_ROWS of the profile, kept between searches like the figures.
Result<std::shared_ptr<const KeptBatchRows>> kept_batch_rows(ApiContext& ctx) {
  // Taken before the rows are read, so that a commit during the read leaves them under the older
  // mark. The mark may hold no value even on success; then nothing is looked up or kept and the
  // rows are read afresh.
  auto mark = ctx.conn.data_mark();
  if (!mark) return std::move(mark).take_error();
  if (*mark) {
    auto kept = std::static_pointer_cast<const KeptBatchRows>(ctx.conn.kept(KEPT_BATCH_ROWS, **mark));
    if (kept && kept->profile_id == ctx.profile_id) return kept;
  }
  auto read = std::make_shared<KeptBatchRows>();
  read->profile_id = ctx.profile_id;
  const std::vector<SqlValue> params{ctx.profile_id};
  auto reader = RowReader::open(ctx.conn, BATCH_ROWS, params);
  if (!reader) return std::move(reader).take_error();
  for (;;) {
    auto more = reader->next();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    read->rows.push_back(BatchRow{reader->json(0), reader->json(1), reader->json(2), std::string(reader->raw_text(2))});
  }
  if (*mark) ctx.conn.keep(KEPT_BATCH_ROWS, **mark, read);
  return std::shared_ptr<const KeptBatchRows>(std::move(read));
}

}  // namespace

// Collects spellings of the text, then their cleaned forms, and looks all of them up together. A
// spelling made of digits alone answers true before any statement runs, whether or not a card has
// it.
Result<bool> query_names_known_code(ApiContext& ctx, std::string_view text) {
  std::vector<std::string> list;
  auto add = [&list](std::string v) {
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
  };
  const std::string t(text);
  add(t);
  add(to_lower_unicode(t));
  add(to_upper_unicode(t));
  const std::string decoded(trim_ws(decode_arabic_keyboard_layout(t)));
  // A decoding that comes out blank adds nothing; one equal to a spelling already listed is
  // dropped by add.
  if (!decoded.empty()) {
    add(decoded);
    add(to_lower_unicode(decoded));
    add(to_upper_unicode(decoded));
  }
  // Fixed before the loop because the loop appends to the list: forms added by cleaning are not
  // cleaned again, and a cleaned form that is all digits still has to match a card.
  const std::size_t variants = list.size();
  for (std::size_t i = 0; i < variants; ++i) {
    // A copy, since add may reallocate the list and leave a reference into it dangling.
    const std::string variant = list[i];
    if (all_ascii_digits(variant)) return true;
    std::string cleaned = clean_code_cell(variant);
    if (!cleaned.empty()) {
      add(cleaned);
      // A cleaned form 123 also adds 0000000123, padded to 10 characters, while 123 without
      // leading zeros is already listed. This finds cards whose code is stored with or without the
      // zeros.
      if (all_ascii_digits(cleaned)) {
        add(pad_start(cleaned, PADDED_CODE_WIDTH, U'0'));
        add(strip_leading_zeros(cleaned));
      }
    }
    if (std::string strict = clean_code(variant); !strict.empty()) add(std::move(strict));
  }
  // Blank text leaves no form to look up, and the statements need at least one mark in their
  // lists.
  retain_nonempty_strings(list);
  if (list.empty()) return false;

  std::vector<SqlValue> thrice;
  for (int k = 0; k < 3; ++k) thrice.insert(thrice.end(), list.begin(), list.end());
  auto card = sql_query_one(ctx.conn, with_placeholders(KNOWN_CARD, list.size()), std::move(thrice));
  if (!card) return std::move(card).take_error();
  if (card->has_value()) return true;
  // The extra barcodes are asked for only when no card matched by code, barcode or GTIN.
  std::vector<SqlValue> once(list.begin(), list.end());
  auto extra = sql_query_one(ctx.conn, with_placeholders(KNOWN_EXTRA_BARCODE, list.size()), std::move(once));
  if (!extra) return std::move(extra).take_error();
  return extra->has_value();
}

// Matches in memory against the kept rows, so successive searches need not read the stock table
// again while the data is unchanged.
Result<std::vector<JsonRow>> stock_rows_by_batch(ApiContext& ctx, std::string_view pattern) {
  auto kept = kept_batch_rows(ctx);
  if (!kept) return std::move(kept).take_error();
  // The engine's own LIKE, so that the pattern means what it meant in SQL
  // (its % and _, letter case folded for ASCII only).
  const std::string like(pattern);
  std::vector<JsonRow> out;
  for (const BatchRow& row : (*kept)->rows) {
    // Counts matches, not rows looked at: the scan goes on past rows that differ until the limit
    // is full or the rows run out.
    if (out.size() == static_cast<std::size_t>(BATCH_SEARCH_ROWS)) break;
    // sqlite3_strlike returns 0 for a match. Its last argument 0 means no escape character, so a
    // typed % or _ acts as a wildcard.
    if (sqlite3_strlike(like.c_str(), row.batch_as_stored.c_str(), 0) != 0) continue;
    // Built under the column names of a stock row, because the caller passes these rows to
    // code_barcode_pairs and reads batch_number from them by name.
    JsonRow found = Json::object();
    found["product_code"] = row.code;
    found["barcode"] = row.barcode;
    found["batch_number"] = row.batch;
    out.push_back(std::move(found));
  }
  return out;
}

// Works in order: figures, scan, known code, stock filter, then one of two ways to get a page, and
// last the figures put onto that page's rows. Both ways leave their result in rows and total, so
// the steps after them are shared.
Result<Json> preinventory_search(ApiContext& ctx, std::string_view query, int64_t limit, int64_t offset,
                                 std::string_view mode, bool stock_only) {
  Db& db = ctx.conn;
  // Taken before the figures are read, for the stock filter kept with them.
  auto mark = db.data_mark();
  if (!mark) return std::move(mark).take_error();
  auto kept_figures = kept_pre_inventory(ctx);
  if (!kept_figures) return std::move(kept_figures).take_error();
  const std::shared_ptr<const PreInventory>& figures = *kept_figures;

  // Trimmed at the start only: a trailing space stays in term and reaches search_term_conditions,
  // while the blank test, the code lookup and the batch pattern use the text trimmed at both ends.
  const std::string_view leading = trim_start_whitespace(query);
  const std::string trimmed(trim_ws(query));
  const bool contains = parse_flag(mode);

  std::string qr_gtin, qr_batch;
  if (!trimmed.empty()) {
    if (ParsedScan scan = parse_scanned_qr(trimmed); scan.ok) {
      const std::string gtin = scan.gtin.value_or("");
      const std::string extracted = clean_code(extract_gtin(gtin));
      // Falls back to the cleaned GTIN as scanned when extract_gtin leads to nothing. If that is
      // blank too, the search goes on with the text as typed, though qr_batch may still be set.
      qr_gtin = !extracted.empty() ? extracted : clean_code(gtin);
      qr_batch = to_upper_unicode(trim_ws(scan.batch.value_or("")));
    }
  }
  const std::string term = !qr_gtin.empty() ? qr_gtin : std::string(leading);
  const std::string trimmed_term(trim_ws(term));

  bool known = false;
  if (!trimmed_term.empty()) {
    // A scan that gave a GTIN counts as naming a product without a lookup, so the stock filter
    // does not hide the scanned product.
    if (!qr_gtin.empty()) {
      known = true;
    } else {
      auto named = query_names_known_code(ctx, trimmed_term);
      if (!named) return std::move(named).take_error();
      known = *named;
    }
  }

  // The stock filter: the codes of the products with recorded stock.
  const bool bypassed = stock_only && known;
  // At most one of bypassed and filtered is true, and without stock_only both are false even for a
  // known code.
  const bool filtered = stock_only && !known;
  // No product could pass the filter, so the search is skipped. A blank query comes here too, as
  // it names no product.
  if (filtered && figures->empty()) {
    Json answer = Json::object();
    answer["items"] = Json::array();
    answer["total"] = 0;
    answer["limit"] = limit;
    answer["offset"] = offset;
    answer["bypassed_stock_filter"] = false;
    return answer;
  }
  // Stays empty when no filter applies; the code below tests the clause for that.
  std::string stock_clause;
  std::vector<SqlValue> stock_params;
  if (filtered) {
    auto filter = kept_stock_filter(ctx, *mark, figures);
    if (!filter) return std::move(filter).take_error();
    stock_clause = (*filter)->clause;
    stock_params = (*filter)->params;
  }

  std::vector<JsonRow> rows;
  int64_t total = 0;
  std::unordered_map<std::string, std::vector<std::string>> batch_matches;
  if (trimmed_term.empty()) {
    const std::string filter = stock_clause.empty() ? std::string() : "WHERE " + stock_clause;
    // Not run here: kept_or_made calls it when it has no kept count, and the unfiltered case calls
    // it directly.
    auto count = [&]() -> Result<int64_t> { return sql_query_scalar(db, "SELECT COUNT(*) AS c FROM products p " + filter, stock_params); };
    if (filtered) {
      // The stocked cards are counted once while the data stays as it was:
      // each key typed and deleted back to nothing asks for them again.
      auto kept = kept_or_made<int64_t>(db, KEPT_STOCKED_CARDS, 1, std::to_string(ctx.profile_id), count,
                                        [](int64_t) { return true; });
      if (!kept) return std::move(kept).take_error();
      total = **kept;
    } else {
      auto counted = count();
      if (!counted) return std::move(counted).take_error();
      total = *counted;
    }
    // The filter's values go first because its marks stand before LIMIT and OFFSET in the
    // statement.
    std::vector<SqlValue> params = stock_params;
    params.emplace_back(limit);
    params.emplace_back(offset);
    auto page = sql_query_rows(db, "SELECT p.* FROM products p " + filter + " ORDER BY p.id DESC LIMIT ? OFFSET ?",
                               std::move(params));
    if (!page) return std::move(page).take_error();
    rows = std::move(*page);
  } else {
    SearchConditions conditions = search_term_conditions(term, mode);

    // A scanned GTIN is not tried as a batch number; only typed text is.
    if (qr_gtin.empty()) {
      const std::string upper = to_upper_unicode(trimmed_term);
      // For the text ab1 the pattern is AB1%, or %AB1% when mode asks for matches anywhere in the
      // number.
      const std::string pattern = contains ? "%" + upper + "%" : upper + "%";
      auto stock_rows = stock_rows_by_batch(ctx, pattern);
      if (!stock_rows) return std::move(stock_rows).take_error();
      if (!stock_rows->empty()) {
        // pairs is read by the same index as stock_rows below, which ties each resolved product
        // back to the batch number of its row.
        const auto pairs = code_barcode_pairs(*stock_rows);
        auto resolved = resolve_product_codes(ctx, pairs);
        if (!resolved) return std::move(resolved).take_error();
        for (std::size_t i = 0; i < stock_rows->size(); ++i) {
          auto product = resolved->find(code_barcode_key(pairs[i].first, pairs[i].second));
          // A stock row that resolves to no product has no card to show and is passed over.
          if (product == resolved->end()) continue;
          // One product can collect the same batch number from several rows, for example under two
          // spellings of its code; repeats are removed when the items are built.
          batch_matches[product->second].push_back(field_as_string((*stock_rows)[i], "batch_number"));
        }
      }
    }

    // The values below are appended in the order their marks appear in the statement: term
    // conditions, full-text match, batch codes, stock filter. A clause moved without its values
    // would bind them to the wrong marks.
    const FtsClause fts = fts_match_clause(conditions.fts_terms, "p.id");
    std::string where = "(" + conditions.sql + ")";
    std::vector<SqlValue> params = conditions.params;
    if (!fts.empty()) {
      where = "(" + where + " AND " + fts.sql + ")";
      params.insert(params.end(), fts.params.begin(), fts.params.end());
    }
    // Joined with OR outside the full-text match, so a product found only by its batch number need
    // not contain the typed words.
    if (!batch_matches.empty()) {
      std::vector<std::string> codes;
      // The map gives the codes in no fixed order, which does not matter inside an IN list.
      for (const auto& [code, batches] : batch_matches) codes.push_back(code);
      where = "(" + where + " OR " + CODE_IN_LIST + ")";
      params.push_back(codes_as_json_array(codes));
    }
    // Added last, outside the OR, so it holds for products found by batch number as well as for
    // those found by term.
    if (!stock_clause.empty()) {
      where += " AND " + stock_clause;
      params.insert(params.end(), stock_params.begin(), stock_params.end());
    }

    // Ranked and counted in one pass over the matches, their ids alone, as
    // the catalogue page ranks them; the cards are read once placed.
    SearchConditions matching;
    matching.sql = std::move(where);
    matching.params = std::move(params);
    // Handed over apart from params, which serve the WHERE text alone.
    matching.rank_params = std::move(conditions.rank_params);
    auto page = ranked_page(db, matching, limit, offset);
    if (!page) return std::move(page).take_error();
    // Caps the reported count only, not the items: 5000 matches are reported as
    // PREINVENTORY_COUNT_CAP, which a caller should read as that many or more.
    total = std::min(page->matches, PREINVENTORY_COUNT_CAP);
    rows = std::move(page->items);
  }

  if (auto st = barcodes_for_products(db, rows); !st) return std::move(st).take_error();

  Json items = Json::array();
  for (Json& row : rows) {
    const std::string code = field_as_string(row, "code");
    // figures() gives null for a product without recorded stock; the other branch then fills the
    // same three fields, so each item has them.
    if (Json f = figures->figures(code); f.is_object()) {
      row["pre_inventory_stores"] = std::move(f["pre_inventory_stores"]);
      row["pre_inventory_total_qty"] = std::move(f["pre_inventory_total_qty"]);
      row["pre_inventory_batch_count"] = std::move(f["pre_inventory_batch_count"]);
    } else {
      row["pre_inventory_stores"] = Json::array();
      row["pre_inventory_total_qty"] = 0;
      row["pre_inventory_batch_count"] = 0;
    }
    if (auto matched = batch_matches.find(code); matched != batch_matches.end()) {
      std::vector<std::string> batches = matched->second;
      // Sorted first because unique removes only neighbouring repeats: B2, A1, B2 becomes A1, B2,
      // B2 and then A1, B2.
      stable_sort_strings(batches);
      batches.erase(std::unique(batches.begin(), batches.end()), batches.end());
      row["matched_batch_numbers"] = batches;
    }
    // Copied from the scan onto each item as it stands; it is not compared with the product's
    // stock rows.
    if (!qr_batch.empty()) row["matched_qr_batch"] = qr_batch;
    items.push_back(std::move(row));
  }

  Json answer = Json::object();
  answer["items"] = std::move(items);
  answer["total"] = total;
  answer["limit"] = limit;
  answer["offset"] = offset;
  answer["bypassed_stock_filter"] = bypassed;
  answer["qr_gtin"] = qr_gtin;
  answer["qr_batch"] = qr_batch;
  return answer;
}

}  // namespace kestov
