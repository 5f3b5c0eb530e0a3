// The read side of the product catalogue: the product card as the rest of the
// system sees it, and the lookups and the paged list that produce cards.
//
// Every operation only reads, on the connection it is given (a reader for the
// catalogue routes, the writer inside the request's transaction for the write
// routes that use them), keeps no state and takes no lock. A database error
// ends the operation at once and comes back as its text; a card that does not
// exist is none, not an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/catalog/search_terms.h"

#include "core/db/connection.h"
#include "core/db/query.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// A product as JSON: the 22 columns of its `products` row in table order,
// then `gtin_list` and `barcode_list` (arrays of texts).
using ProductCard = Json;

// The most matches that the count of a ranked search counts: one more than
// the largest count (1000) reported as exact.
inline constexpr int64_t LIST_COUNT_CAP = 1001;

// Adds `gtin_list` and then `barcode_list` to a product row: its barcode rows
// first (type exactly "gtin" to GTINs, any other type to barcodes), then the
// codes of its own `gtin` and `barcode` fields that the lists lack (a code
// already among the GTINs is not listed as a barcode too). Uses `rows` when
// given (even empty), else reads the card's barcode rows. A row with an empty
// code is left as it is. On a database error the row is left unchanged.
Status attach_product_barcodes(Db& db, Json& product,
                               std::optional<std::span<const JsonRow>> rows = std::nullopt);

// attach_product_barcodes for a whole list, reading the barcode rows of all
// the codes with one statement per IN_LIST_CHUNK codes. On a database error no
// row is changed.
Status barcodes_for_products(Db& db, std::span<Json> products);

// The card of the code as clean_code_cell leaves it (compared exactly), or
// none; a code that cleans to nothing is none without a query.
Result<std::optional<ProductCard>> product_by_code(Db& db, std::string_view code);

// The card for a scanned or typed text: an internal code, a GTIN, a barcode or
// a whole GS1 element string. Candidates are the cleaned code, its GTIN and
// their forms with and without a leading 0; the barcode rows win over the
// full-text search for the GTIN, which wins over the candidates' codes, which
// win over the cards' own GTIN and barcode fields; the newest card wins within
// a try. None for a text without ASCII letters or digits.
Result<std::optional<ProductCard>> find_product_by_scan(Db& db, std::string_view text);

// The cards matching `conditions`, best first by SEARCH_RANK_ORDER: those
// from place `skip` on, at most `limit` of them (all when negative). The
// ranking reads only the cards' ids; the cards themselves are read once
// placed. `matches` (when given) gets how many matched up to `wanted`
// (negative: no bound), which must be at least skip + limit. Err: the
// database's text.
Result<std::vector<JsonRow>> ranked_cards(Db& db, const SearchConditions& conditions, int64_t skip, int64_t limit,
                                          int64_t wanted, int64_t* matches = nullptr);

// The cards of a ranked search page, from place `offset` on, at most `limit`
// of them (all when negative; a negative offset counts as 0), read with
// ranked_cards in one pass that also counts the matches up to LIST_COUNT_CAP
// (`matches` then holds at most that, or more when the page reaches past it).
struct RankedPage {
  std::vector<JsonRow> items;
  int64_t matches = 0;
};
Result<RankedPage> ranked_page(Db& db, const SearchConditions& conditions, int64_t limit, int64_t offset);

// One page of the catalogue list or search: {items, total, limit, offset}
// and `total_is_estimate` true when more than 1000 cards match a ranked
// search (total is then 1001). Without a term: newest first, total exact.
// A term the full-text index can serve: ranked by SEARCH_RANK_ORDER. A short
// term (one or two characters, or one with LIKE wildcards): newest first,
// the card whose code is the term placed first, and total is offset + items
// + 1 when another match follows the page. Limit and offset arithmetic wraps.
Result<Json> list_products(Db& db, std::string_view term, int64_t limit, int64_t offset, std::string_view mode);

}  // namespace kestov
