/*
 * Finds the catalogue product for items read from an invoice, trying the surest key first. An item
 * is looked up by GTIN or barcode, then by its code if the names agree, and last by a scored
 * search on its name. The answer is the item itself with a normalised expiry, the match or null,
 * and the candidates of the name search. A database error at any step ends the whole call.
 */
#include "core/invoices/matching.h"


#include <span>
#include <string>
#include <unordered_set>

#include "core/catalog/product_lookup.h"
#include "core/catalog/search_query.h"
#include "core/catalog/search_terms.h"
#include "core/codes/clean_code.h"
#include "core/codes/gs1_dates.h"
#include "core/codes/gtin.h"
#include "core/invoices/name_match.h"
#include "core/invoices/name_similarity.h"
#include "core/invoices/text_parser.h"
#include "core/util/json_value.h"
#include "core/util/orders.h"
#include "core/util/rows.h"

namespace kestov {
namespace {

constexpr std::string_view CANDIDATE_SELECT = "SELECT p.* FROM products p";

// A missing column and a number that is not finite both become null, since JSON has no way to
// write NaN or infinity.
Json column(const Json& row, std::string_view key) {
  auto it = row.find(std::string(key));
  if (it == row.end()) return nullptr;
  if (it->is_number_float() && !std::isfinite(it->get<double>())) return nullptr;
  return *it;
}

Json match_object(const Json& product, const char* how, const char* confidence) {
  Json m = Json::object();
  m["code"] = column(product, "code");
  m["name_en"] = column(product, "name_en");
  m["name_ar"] = column(product, "name_ar");
  m["selling_price"] = column(product, "selling_price");
  // The first entry of gtin_list wins. The product's own gtin is used when the list is missing or
  // empty, or when that entry is blank.
  std::string gtin;
  const Json& list = field_or_null(product, "gtin_list");
  if (list.is_array() && !list.empty()) gtin = value_as_string(list.front());
  if (gtin.empty()) gtin = value_as_string(field_or_null(product, "gtin"));
  m["gtin"] = gtin;
  m["how"] = how;
  m["confidence"] = confidence;
  return m;
}

// A match by GTIN or code keeps the initial "high". Candidates come from the name search alone and
// may be present without a product, when no score was good enough.
struct ItemMatch {
  std::optional<Json> product;
  const char* how = "";
  const char* confidence = "high";
  Json candidates = Json::array();
};

Status match_by_name(Db& db, const std::string& name, ItemMatch& out) {
  const ProductNameFeatures f = normalize_product_name(name);
  std::vector<std::string> terms;
  // The length is counted in bytes, so a single ASCII letter is dropped while one Arabic letter,
  // two bytes in UTF-8, passes. A term already taken is not searched twice.
  const auto take = [&](std::string term) {
    if (term.size() < 2 || std::find(terms.begin(), terms.end(), term) != terms.end()) return;
    terms.push_back(std::move(term));
  };
  take(f.key_word);
  // For tokens "panadol", "extra", "500" the second term is "panadol extra". Later tokens do not
  // narrow the search.
  if (!f.tokens.empty()) take(f.tokens.size() == 1 ? f.tokens[0] : f.tokens[0] + " " + f.tokens[1]);

  const std::string suffix = std::string(SEARCH_RANK_ORDER) + " LIMIT " + std::to_string(MATCH_ROWS_PER_TERM);
  std::vector<Json> pool;
  std::unordered_set<std::string> codes;
  for (const std::string& term : terms) {
    SearchConditions c = search_term_conditions(term, "contains");
    // The rank parameters are copied because c itself is still handed to build_where, while the
    // copy is moved into the call.
    std::vector<SqlValue> rank = c.rank_params;
    auto rows = build_where(db, CANDIDATE_SELECT, c, suffix, std::move(rank));
    if (!rows) return std::move(rows).take_error();
    // Both terms can find the same product. The set of codes lets it into the pool once, at its
    // first place.
    for (Json& r : *rows)
      if (codes.insert(field_as_string(r, "code")).second) pool.push_back(std::move(r));
  }
  std::vector<ScoredMatch> scored;
  // The span points into pool, so pool must not grow or go away while the matches are being drawn
  // from it.
  std::span<Json> rest(pool);
  while (auto m = next_name_match(rest, name)) scored.push_back(std::move(*m));
  // Sorting has to come before the cut: resize drops the tail, and the front is taken below as the
  // best match.
  stable_sort_matches_by_score(scored);
  if (scored.size() > MATCH_CANDIDATES) scored.resize(MATCH_CANDIDATES);
  for (const auto& [row, score] : scored) {
    Json c = Json::object();
    c["code"] = column(row, "code");
    c["name_en"] = column(row, "name_en");
    c["name_ar"] = column(row, "name_ar");
    c["score"] = score;
    c["confidence"] = confidence_of(score);
    out.candidates.push_back(std::move(c));
  }
  // Below the medium score no product is chosen, and the candidates are left for a person to pick
  // from.
  if (!scored.empty() && scored.front().second >= MATCH_MEDIUM_SCORE) {
    out.product = scored.front().first;
    out.how = "name";
    out.confidence = confidence_of(scored.front().second);
  }
  return Status::Ok();
}

Result<Json> match_item(Db& db, const Json& item) {
  // An item that is not an object is treated as one without fields. The empty object is a named
  // local because the reference on the following line must stay valid through the function.
  const Json no_keys = Json::object();
  const Json& it = item.is_object() ? item : no_keys;
  ItemMatch m;

  const std::string gtin_text = value_as_string(field_or_null(it, "gtin"));
  std::string gtin = extract_gtin(gtin_text);
  // Text that holds no GTIN is still tried in cleaned form, so another kind of barcode can match.
  // Very short texts are left out by the length check.
  if (gtin.empty()) gtin = clean_code(gtin_text);
  if (gtin.size() >= MATCH_MIN_CODE_BYTES) {
    auto found = find_product_by_scan(db, gtin);
    if (!found) return std::move(found).take_error();
    if (found->has_value()) m.product = std::move(**found), m.how = "gtin";
  }
  const std::string name = value_as_string(field_or_null(it, "name"));
  const Json& code = field_or_null(it, "code");
  if (!m.product && value_is_truthy(code)) {
    auto found = product_by_code(db, clean_code_cell(value_as_string(code)));
    if (!found) return std::move(found).take_error();
    if (found->has_value()) {
      const Json& p = **found;
      const Json& en = field_or_null(p, "name_en");
      const Json& pn = field_or_null(p, "name");
      // A code is accepted only if the card's name, the English one first, is close enough to the
      // name on the item. Otherwise the code is ignored and the name search below gets its turn.
      const std::string shown = value_is_truthy(en) ? value_as_string(en)
                                : value_is_truthy(pn) ? value_as_string(pn)
                                                      : std::string();
      if (name_similarity(name, shown) >= MATCH_MEDIUM_SCORE) m.product = std::move(**found), m.how = "code";
    }
  }
  if (!m.product && !name.empty()) {
    if (auto s = match_by_name(db, name, m); !s) return std::move(s).take_error();
  }
  // A line read in doubt is shown for checking, however sure its product is.
  if (m.product && value_is_truthy(field_or_null(it, UNCERTAIN_KEY))) m.confidence = "medium";
  Json match = nullptr;
  if (m.product) {
    // The barcodes are loaded for this one product in place, so this must run before match_object
    // reads it.
    std::span<Json> one(&*m.product, 1);
    if (auto s = barcodes_for_products(db, one); !s) return std::move(s).take_error();
    match = match_object(*m.product, m.how, m.confidence);
  }
  // The item's own keys are kept, while expiry_norm, match and candidates are overwritten if it
  // already had them. An expiry that cannot be normalised gives an empty text, not null.
  Json out = item.is_object() ? item : Json::object();
  out["expiry_norm"] = normalize_gs1_date(value_as_string(field_or_null(it, "expiry"))).value_or(std::string());
  out["match"] = std::move(match);
  out["candidates"] = std::move(m.candidates);
  return out;
}

}  // namespace

// The higher limit is tested first. The medium limit is also the one from which a name match is
// accepted, so "low" appears on candidates but not on a chosen product.
const char* confidence_of(int64_t score) {
  if (score >= MATCH_HIGH_SCORE) return "high";
  if (score >= MATCH_MEDIUM_SCORE) return "medium";
  return "low";
}

Result<std::vector<Json>> invoice_ai_match(Db& db, const std::vector<Json>& items,
                                           const std::function<bool()>& stop) {
  std::vector<Json> out;
  // Items beyond the limit are left out without an error, so the answer can be shorter than the
  // input. Its entries keep the order of the items.
  const std::size_t n = std::min(items.size(), MATCH_MAX_ITEMS);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The stop is asked before every item, and an item already begun is finished. Stopping gives
    // an error and the matches made so far are discarded.
    if (stop && stop()) return Error{std::string(MATCH_STOPPED_MESSAGE)};
    auto m = match_item(db, items[i]);
    if (!m) return std::move(m).take_error();
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace kestov
