// The filter of a product search: what the user typed (or a product name read
// from an invoice line) and a search mode become an SQL condition over the
// product cards, its bound values, the values of the shared ranking clause
// and the terms for the full-text pre-filter.
//
// Everything here is pure and safe to call from any number of threads; it
// reads no database and cannot fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/db/query.h"

namespace kestov {

// What a product search filters and ranks by.
struct SearchConditions {
  // The condition, without WHERE and without enclosing parentheses; product
  // columns carry the alias `p`, extra barcodes the alias `pb` (only inside an
  // EXISTS subquery).
  std::string sql;
  // One text value per "?" of `sql`, in order.
  std::vector<SqlValue> params;
  // The nine values of SEARCH_RANK_ORDER, in its placeholder order.
  std::vector<SqlValue> rank_params;
  // Terms offered to the full-text pre-filter; may hold repeats, empty texts
  // and short terms (fts_match_clause drops what it cannot use). Empty: no
  // pre-filter.
  std::vector<std::string> fts_terms;
  // Set for a long code or GTIN whose every offered term is digits: each card
  // the conditions match holds one of the terms whole in its search row, so
  // the pre-filter may ask for the terms' last digits alone
  // (search_prefilter) and still find every match.
  bool code_tail_suffices = false;
};

// The nine columns of whole-word and per-word matching, in order.
inline constexpr std::string_view WORD_SEARCH_COLUMNS[] = {
    "p.name_en", "p.normalized_name_en", "p.name_ar", "p.normalized_name_ar", "p.name",
    "p.normalized_name", "p.scientific_name", "p.company", "p.category",
};

// The mode words: true exactly when the text, lower-cased (not trimmed), is
// "1", "all", "true", "contains" or "generalized".
bool parse_flag(std::string_view text);

// The conditions of one search term in start mode (columns begin with the
// term) or contains mode (parse_flag of `mode`). The term's text reaches the
// query only as bound values; "%" and "_" in it keep their LIKE meaning and
// switch the full-text pre-filter off.
//
// A code-less term (one without ASCII letters or digits, such as an Arabic
// word) binds NULL to the six code positions of the ranking, so that its
// ranking is decided by the names and not by a "%" that every code matches.
SearchConditions search_term_conditions(std::string_view term, std::string_view mode);

}  // namespace kestov
