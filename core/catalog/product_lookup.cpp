/*
 * Finds product rows by code, by scanned text or by search term, and completes them with their
 * barcode lists. The two single-card lookups finish in as_card, and a scan runs its queries from
 * narrow to broad until one gives a row. A list request takes one of three ways: a plain
 * newest-first page without a term, short_page when the term yields no full-text prefilter, and
 * otherwise a ranked page that settles the ids before it reads the cards. The list then attaches
 * barcodes to the whole page together instead of card by card.
 */
#include "core/catalog/product_lookup.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/catalog/catalog_memory.h"
#include "core/catalog/search_query.h"
#include "core/catalog/search_terms.h"
#include "core/codes/clean_code.h"
#include "core/codes/gtin.h"
#include "core/util/json_value.h"
#include "core/util/text.h"
#include "core/util/unique_texts.h"

namespace kestov {
namespace {

constexpr const char* BARCODE_ROWS_OF_CODE = "SELECT barcode, barcode_type FROM product_barcodes WHERE product_code = ?";
// The {ph} mark is left in place for sql_query_in_list, unlike the {} marks below, which
// replace_braces fills.
constexpr const char* BARCODE_ROWS_OF_CODES =
    "SELECT product_code, barcode, barcode_type FROM product_barcodes WHERE product_code IN ({ph})";
constexpr const char* PRODUCT_BY_CODE = "SELECT * FROM products WHERE code = ? LIMIT 1";

// find_product_by_scan, in the order of its tries.
constexpr const char* SCAN_BARCODE_ROWS =
    "SELECT p.* FROM products p JOIN product_barcodes pb ON p.code = pb.product_code WHERE pb.barcode IN ({}) "
    "ORDER BY p.id DESC LIMIT 1";
constexpr const char* SCAN_FULL_TEXT_BARCODES =
    "SELECT p.* FROM products p WHERE {} AND EXISTS (SELECT 1 FROM product_barcodes pb WHERE pb.product_code = p.code "
    "AND (pb.barcode LIKE ? OR pb.barcode LIKE ?)) ORDER BY p.id DESC LIMIT 1";
constexpr const char* SCAN_CODE = "SELECT * FROM products WHERE code = ? ORDER BY id DESC LIMIT 1";
constexpr const char* SCAN_CARD_FIELDS =
    "SELECT * FROM products WHERE (gtin LIKE ? OR barcode LIKE ?) {} ORDER BY id DESC LIMIT 1";

// The same two tries for a GTIN of 14 digits, through the indexes: a text
// holds such a GTIN only by being it or by being longer. The barcode rows
// equal to it were tried first, so the second try needs only the longer rows;
// the full-text condition is checked on the cards found.
constexpr const char* SCAN_LONG_BARCODES =
    "SELECT p.* FROM products p WHERE p.code IN (SELECT product_code FROM product_barcodes INDEXED BY idx_barcodes_long "
    "WHERE length(barcode) > 14 AND (barcode LIKE ? OR barcode LIKE ?)) AND EXISTS (SELECT 1 FROM product_search "
    "WHERE product_search MATCH ? AND rowid = p.id) ORDER BY p.id DESC LIMIT 1";
// Numbered parameters let one bound value serve several branches: ?1 is the candidate itself, ?2
// the same text between % signs and ?3 the full-text match. The values must be bound in that
// order. A card found by several branches still comes out once, because the branches only feed an
// IN.
constexpr const char* SCAN_CARD_FIELDS_EXACT =
    "SELECT * FROM products WHERE id IN (SELECT id FROM products WHERE gtin = ?1 UNION ALL "
    "SELECT id FROM products WHERE barcode = ?1 UNION ALL "
    "SELECT id FROM products INDEXED BY idx_products_long_gtin WHERE length(gtin) > 14 AND gtin LIKE ?2 UNION ALL "
    "SELECT id FROM products INDEXED BY idx_products_long_barcode WHERE length(barcode) > 14 AND barcode LIKE ?2) AND EXISTS (SELECT 1 FROM product_search "
    "WHERE product_search MATCH ?3 AND rowid = products.id) ORDER BY id DESC LIMIT 1";

constexpr const char* COUNT_ALL = "SELECT COUNT(*) AS c FROM products";
constexpr const char* NEWEST_PAGE = "SELECT p.* FROM products p ORDER BY p.id DESC LIMIT ? OFFSET ?";
constexpr const char* RANKED_IDS = "SELECT p.id AS id FROM products p";
constexpr const char* CARDS_BY_IDS = "SELECT p.* FROM products p WHERE p.id IN ({ph})";
constexpr const char* EXACT_CODE = "SELECT p.* FROM products p WHERE p.code = ? LIMIT 1";
constexpr const char* SHORT_PAGE = "SELECT p.* FROM products p WHERE ({}){} ORDER BY p.id DESC LIMIT ? OFFSET ?";

// Fills the first {} only, and returns the template unchanged when it has none. SHORT_PAGE has two
// marks and is filled by two calls from left to right, so the text put in first must not contain
// {} itself.
std::string replace_braces(std::string_view templ, std::string_view with) {
  std::string out(templ);
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, with);
  return out;
}

bool digits_of_length(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}


// The lists of one card from its barcode rows and its own fields.
void attach_rows(Json& product, std::span<const JsonRow> rows) {
  UniqueTexts gtins, barcodes;
  for (const auto& row : rows) {
    std::string code = field_as_string(row, "barcode");
    // Rows are sorted by type alone and not compared across the two lists, so a text stored under
    // both types appears in both.
    if (field_as_string(row, "barcode_type") == "gtin") {
      gtins.add(std::move(code));
    } else {
      barcodes.add(std::move(code));
    }
  }
  const Json& own_gtin = field_or_null(product, "gtin");
  if (value_is_truthy(own_gtin))
    for (auto& code : parse_code_list(own_gtin)) gtins.add(std::move(code));
  const Json& own_barcode = field_or_null(product, "barcode");
  if (value_is_truthy(own_barcode)) {
    // The GTIN list must be complete by now, which is why the gtin field is merged first: a code
    // standing in both fields is then listed once, as a GTIN.
    for (auto& code : parse_code_list(own_barcode))
      if (!gtins.holds(code)) barcodes.add(std::move(code));
  }
  // The lists are added only after both fields have been read, since own_gtin and own_barcode may
  // refer into product and adding a key can move its elements.
  product["gtin_list"] = gtins.items();
  product["barcode_list"] = barcodes.items();
}

// Completes a found row into a card.
Result<std::optional<ProductCard>> as_card(Db& db, std::optional<JsonRow> row) {
  // A missing row passes through as none, so product_by_code can hand over its query result
  // without checking it.
  if (!row) return std::optional<ProductCard>();
  if (auto st = attach_product_barcodes(db, *row); !st) return std::move(st).take_error();
  return std::optional<ProductCard>(std::move(*row));
}

// 64-bit arithmetic that wraps instead of overflowing.
int64_t wrap_add(int64_t a, int64_t b) {
  // Unsigned arithmetic is defined modulo 2^64, whereas signed overflow is undefined behaviour.
  // INT64_MAX plus 1 gives INT64_MIN here.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

struct Page {
  std::vector<Json> items;
  int64_t total = 0;
  bool estimate = false;
};

// The page and the count of a ranked search (ranked_page), as the list gives them.
Result<Page> ranked_list_page(Db& db, const SearchConditions& cond, int64_t limit, int64_t offset) {
  auto ranked = ranked_page(db, cond, limit, offset);
  if (!ranked) return std::move(ranked).take_error();
  Page page;
  // A deep page can make matches exceed the cap, so it is cut: 1000 matches give a total of 1000
  // taken as exact, while 1001 or 2050 both give 1001 with the estimate flag.
  page.total = std::min(ranked->matches, LIST_COUNT_CAP);
  page.estimate = ranked->matches >= LIST_COUNT_CAP;
  page.items = std::move(ranked->items);
  return page;
}

// Newest first, the card whose code is the term in front of the first page.
// The order is the exact card and then every other match newest first, and
// each page is a window of that one order, so every match is shown once.
Result<Page> short_page(Db& db, std::string_view bare, const SearchConditions& cond, int64_t limit, int64_t offset) {
  std::string lookup = clean_code_cell(bare);
  // When cleaning removes everything, the term is compared as typed instead of looking up an empty
  // code.
  if (lookup.empty()) lookup = std::string(bare);
  auto exact = sql_query_one(db, EXACT_CODE, {lookup});
  if (!exact) return std::move(exact).take_error();

  Page page;
  std::vector<SqlValue> values = cond.params;
  std::string exclude;
  // One row more than the page holds is requested, and its presence is what shows that another
  // match follows.
  int64_t bound = wrap_add(limit, 1);
  int64_t skip = offset;
  if (exact->has_value()) {
    // The exact card is placed by hand, so the query must leave it out or it would appear twice.
    // Its code is bound after the condition's values and before LIMIT and OFFSET, following the
    // order of the marks in the SQL.
    exclude = " AND p.code != ?";
    values.emplace_back(field_as_string(**exact, "code"));
    if (offset == 0) {
      page.items.push_back(std::move(**exact));
      // With a limit of 20, the exact card and up to 20 others make 21 items, again one more than
      // the page.
      bound = limit;  // limit - 1 exact row + 1
    } else {
      // The query no longer counts the exact card. For offset 20, the earlier places held that
      // card and 19 others, so 19 rows are skipped.
      skip = wrap_sub(offset, 1);  // the exact card took the first place of the order
    }
  }
  values.emplace_back(bound);
  values.emplace_back(skip);
  std::string sql = replace_braces(SHORT_PAGE, cond.sql);
  sql = replace_braces(sql, exclude);
  auto rows = sql_query_rows(db, sql, std::move(values));
  if (!rows) return std::move(rows).take_error();
  for (auto& r : *rows) page.items.push_back(std::move(r));

  bool more = false;
  // The sign is tested first because the cast would turn a negative limit into a huge unsigned
  // number.
  if (limit >= 0 && page.items.size() > static_cast<uint64_t>(limit)) {
    page.items.resize(static_cast<std::size_t>(limit));
    more = true;
  }
  // The total is a lower bound while more matches follow: offset 40 with 20 items kept and one cut
  // off gives 61.
  page.total = wrap_add(wrap_add(offset, static_cast<int64_t>(page.items.size())), more ? 1 : 0);
  return page;
}

}  // namespace

Status attach_product_barcodes(Db& db, Json& product, std::optional<std::span<const JsonRow>> rows) {
  std::string code = field_as_string(product, "code");
  if (code.empty()) return {};
  if (rows) {
    attach_rows(product, *rows);
    return {};
  }
  auto read = sql_query_rows(db, BARCODE_ROWS_OF_CODE, {code});
  if (!read) return std::move(read).take_error();
  attach_rows(product, *read);
  return {};
}

Status barcodes_for_products(Db& db, std::span<Json> products) {
  std::vector<SqlValue> codes;
  std::unordered_map<std::string, std::vector<JsonRow>> by_code;
  for (const auto& p : products) {
    std::string code = field_as_string(p, "code");
    // The map also serves as the set of codes already queued, so products sharing a code cost one
    // parameter.
    if (code.empty() || by_code.contains(code)) continue;
    by_code.emplace(code, std::vector<JsonRow>());
    codes.emplace_back(std::move(code));
  }
  auto rows = sql_query_in_list(db, BARCODE_ROWS_OF_CODES, {}, std::move(codes), {});
  if (!rows) return std::move(rows).take_error();
  // The key is read before the row is moved: the expression left of push_back is evaluated first,
  // and std::move by itself moves nothing.
  for (auto& row : *rows) by_code[field_as_string(row, "product_code")].push_back(std::move(row));
  for (auto& p : products) {
    std::string code = field_as_string(p, "code");
    if (code.empty()) continue;
    // The rows are lent and not moved out, because a later product in the list may have the same
    // code.
    attach_rows(p, by_code[code]);
  }
  return {};
}

Result<std::optional<ProductCard>> product_by_code(Db& db, std::string_view code) {
  std::string cleaned = clean_code_cell(code);
  if (cleaned.empty()) return std::optional<ProductCard>();
  auto row = sql_query_one(db, PRODUCT_BY_CODE, {cleaned});
  if (!row) return std::move(row).take_error();
  return as_card(db, std::move(*row));
}

Result<std::optional<ProductCard>> find_product_by_scan(Db& db, std::string_view text) {
  if (text.empty()) return std::optional<ProductCard>();
  const std::string code = clean_code(text);
  if (code.empty()) return std::optional<ProductCard>();
  const std::string gtin = extract_gtin(text);

  // UniqueTexts drops repeats, for instance when the cleaned code is itself the GTIN.
  UniqueTexts tries;
  tries.add(code);
  if (!gtin.empty()) tries.add(gtin);
  // A code may be stored with or without its leading zero, so both forms are tried: 1234567890123
  // adds 01234567890123, and the longer form adds the shorter one. The GTIN gets the same
  // treatment below.
  if (digits_of_length(code, 13)) {
    tries.add("0" + code);
  } else if (code.size() == 14 && code.front() == '0') {
    tries.add(code.substr(1));
  }
  if (!gtin.empty()) {
    if (gtin.size() == 14 && gtin.front() == '0') {
      tries.add(gtin.substr(1));
    } else if (digits_of_length(gtin, 13)) {
      tries.add("0" + gtin);
    }
  }

  const std::vector<std::string> candidates = std::move(tries).take();
  std::vector<SqlValue> values(candidates.begin(), candidates.end());
  // All candidates go into one IN, so their order has no effect here and the highest id wins. In
  // the loop further down their order does decide.
  auto by_row = sql_query_one(db, replace_braces(SCAN_BARCODE_ROWS, sql_placeholders(candidates.size())),
                              std::move(values));
  if (!by_row) return std::move(by_row).take_error();
  if (by_row->has_value()) return as_card(db, std::move(*by_row));

  if (!gtin.empty()) {
    const std::string terms[] = {gtin};
    FtsClause fts = fts_match_clause(terms, "p.id");
    if (!fts.empty()) {
      std::vector<SqlValue> v;
      // The two statements place their marks differently. The general one starts with the
      // full-text condition, so its parameters come first; the indexed one has the two LIKE marks
      // first and MATCH last. Changing either SQL text means changing the binding order here.
      const bool indexed = digits_of_length(gtin, 14);
      if (!indexed) v = fts.params;
      // In GS1 element strings 01 is the identifier that introduces a GTIN, so this pattern finds
      // the number inside a stored element string.
      v.emplace_back("%01" + gtin + "%");
      v.emplace_back("%" + gtin + "%");
      if (indexed) v.insert(v.end(), fts.params.begin(), fts.params.end());
      auto row = sql_query_one(db, indexed ? std::string(SCAN_LONG_BARCODES)
                                           : replace_braces(SCAN_FULL_TEXT_BARCODES, fts.sql),
                               std::move(v));
      if (!row) return std::move(row).take_error();
      if (row->has_value()) return as_card(db, std::move(*row));
    }
  }

  // Both tries run for one candidate before the next is taken, so a field match of an earlier
  // candidate comes before a code match of a later one.
  for (const auto& candidate : candidates) {
    auto row = sql_query_one(db, SCAN_CODE, {candidate});
    if (!row) return std::move(row).take_error();
    if (row->has_value()) return as_card(db, std::move(*row));

    const std::string terms[] = {candidate};
    FtsClause fts = fts_match_clause(terms, "id");
    Result<std::optional<JsonRow>> fields = std::optional<JsonRow>();
    if (digits_of_length(candidate, 14) && !fts.empty()) {
      // These land on ?1 and ?2 of SCAN_CARD_FIELDS_EXACT, so fts.params must be the single match
      // text that becomes ?3.
      std::vector<SqlValue> v{candidate, "%" + candidate + "%"};
      v.insert(v.end(), fts.params.begin(), fts.params.end());
      fields = sql_query_one(db, SCAN_CARD_FIELDS_EXACT, std::move(v));
    } else {
      std::vector<SqlValue> v{"%" + candidate + "%", "%" + candidate + "%"};
      v.insert(v.end(), fts.params.begin(), fts.params.end());
      // Without a full-text clause the mark is filled with nothing and the two LIKE conditions
      // decide alone.
      fields = sql_query_one(db, replace_braces(SCAN_CARD_FIELDS, fts.empty() ? "" : "AND " + fts.sql), std::move(v));
    }
    if (!fields) return std::move(fields).take_error();
    if (fields->has_value()) return as_card(db, std::move(*fields));
  }
  return std::optional<ProductCard>();
}

// One pass over the matches gives both the page and the count: the ids of
// the matches best first, as many as the page and the count need, then the
// page's cards by id. The answer is that of a count stopped at LIST_COUNT_CAP
// beside a ranked page, at the cost of one evaluation of the conditions.
Result<RankedPage> ranked_page(Db& db, const SearchConditions& conditions, int64_t limit, int64_t offset) {
  const int64_t skip = std::max<int64_t>(offset, 0);
  int64_t wanted = -1;  // no bound, as SQLite reads a negative LIMIT
  // The bound has to cover both the count and the end of the page. With limit 50, offset 0 gives
  // 1001 and offset 2000 gives 2050; a sum that would overflow is held at INT64_MAX.
  if (limit >= 0) wanted = std::max(LIST_COUNT_CAP, skip > INT64_MAX - limit ? INT64_MAX : skip + limit);
  RankedPage page;
  auto cards = ranked_cards(db, conditions, skip, limit, wanted, &page.matches);
  if (!cards) return std::move(cards).take_error();
  page.items = std::move(*cards);
  return page;
}

Result<std::vector<JsonRow>> ranked_cards(Db& db, const SearchConditions& conditions, int64_t skip, int64_t limit,
                                          int64_t wanted, int64_t* matches) {
  const SearchWhere where = search_where(conditions);
  std::vector<SqlValue> ids;
  // The in-memory ranking is optional. When it answers, its ids are taken whole, since it was
  // given skip and limit; when it gives nothing, the database ranks the cards instead.
  if (auto in_memory = ranked_ids_in_memory(db, where, conditions.rank_params, skip, limit, wanted)) {
    if (matches) *matches = in_memory->matches;
    ids.assign(in_memory->ids.begin(), in_memory->ids.end());
  } else {
    // The values follow the marks of the statement built below: the conditions, then the ranking,
    // then the LIMIT.
    std::vector<SqlValue> values = where.values;
    values.insert(values.end(), conditions.rank_params.begin(), conditions.rank_params.end());
    values.emplace_back(wanted);
    auto ranked = sql_query_rows(db, std::string(RANKED_IDS) + " WHERE " + where.sql + " " +
                                         std::string(SEARCH_RANK_ORDER) + " LIMIT ?",
                                 std::move(values));
    if (!ranked) return std::move(ranked).take_error();
    // The query reads from the first place and not from skip, so its row count is also the match
    // count up to wanted. The page is cut out in the loop below.
    const auto found = static_cast<int64_t>(ranked->size());
    if (matches) *matches = found;
    for (int64_t i = std::max<int64_t>(skip, 0); i < found && (limit < 0 || static_cast<int64_t>(ids.size()) < limit);
         ++i)
      ids.emplace_back(field_as_i64((*ranked)[static_cast<std::size_t>(i)], "id"));
  }
  std::vector<JsonRow> placed;
  if (ids.empty()) return placed;

  std::unordered_map<int64_t, std::size_t> place;
  // The IN query promises no order, so each id's place is noted first. This must happen before ids
  // is moved into that query.
  for (std::size_t i = 0; i < ids.size(); ++i) place.emplace(std::get<int64_t>(ids[i]), i);
  auto cards = sql_query_in_list(db, CARDS_BY_IDS, {}, std::move(ids), {});
  if (!cards) return std::move(cards).take_error();
  // The new elements are null, and a place still null after the loop marks an id whose card was
  // not read.
  placed.resize(place.size());
  for (auto& card : *cards) {
    auto at = place.find(field_as_i64(card, "id"));
    if (at != place.end()) placed[at->second] = std::move(card);
  }
  // A card deleted between the two statements (a reader sees each commit as it comes) is left out.
  std::erase_if(placed, [](const Json& card) { return card.is_null(); });
  return placed;
}

Result<Json> list_products(Db& db, std::string_view term, int64_t limit, int64_t offset, std::string_view mode) {
  // Only leading whitespace is removed from the text given to search_term_conditions, so a
  // trailing space still reaches it. The fully trimmed form decides whether there is a term at all
  // and serves the exact code lookup.
  std::string_view search = trim_start_whitespace(term);
  std::string_view bare = trim_ws(search);

  Page page;
  if (bare.empty()) {
    auto total = sql_query_scalar(db, COUNT_ALL);
    if (!total) return std::move(total).take_error();
    auto rows = sql_query_rows(db, NEWEST_PAGE, {limit, offset});
    if (!rows) return std::move(rows).take_error();
    page.total = *total;
    page.items = std::move(*rows);
  } else {
    SearchConditions cond = search_term_conditions(search, mode);
    // An empty prefilter means that the full-text index cannot narrow this term, so the matches
    // are paged newest first without ranking.
    Result<Page> found = search_prefilter(cond, "p.id").empty()
                             ? short_page(db, bare, cond, limit, offset)
                             : ranked_list_page(db, cond, limit, offset);
    if (!found) return std::move(found).take_error();
    page = std::move(*found);
  }
  // The lists are attached while page still owns the items, because the next step moves them into
  // the answer.
  if (auto st = barcodes_for_products(db, page.items); !st) return std::move(st).take_error();

  Json answer = Json::object();
  answer["items"] = std::move(page.items);
  answer["total"] = page.total;
  answer["limit"] = limit;
  answer["offset"] = offset;
  // The key is present only when the total was capped, so readers must take its absence as false.
  if (page.estimate) answer["total_is_estimate"] = true;
  return answer;
}

}  // namespace kestov
