// A product search as one query: the conditions of a search term, the
// pre-filter over the trigram full-text index of the cards, and the one
// ranking clause by which every product search orders its results.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/search_terms.h"
#include "core/db/connection.h"
#include "core/db/query.h"
#include "core/util/result.h"

namespace kestov {

// The ranking of product searches; its nine placeholders take the
// `rank_params` of SearchConditions. Levels: 1 code equals the cleaned code,
// 2 code starts with it, 3 English name (or its normalised form) starts with
// the term, 4 Arabic name starts with it, 5 barcode or GTIN equals the cleaned
// code, 6 starts with it, 7 the rest; newest card first within a level.
inline constexpr std::string_view SEARCH_RANK_ORDER =
    "\n    ORDER BY CASE"
    "\n        WHEN p.code = ? THEN 1"
    "\n        WHEN p.code LIKE ? THEN 2"
    "\n        WHEN p.name_en LIKE ? OR p.normalized_name_en LIKE ? THEN 3"
    "\n        WHEN p.name_ar LIKE ? THEN 4"
    "\n        WHEN p.barcode = ? OR p.gtin = ? THEN 5"
    "\n        WHEN p.barcode LIKE ? OR p.gtin LIKE ? THEN 6"
    "\n        ELSE 7 END, p.id DESC";

// The full-text pre-filter: an SQL condition and its one value, or both empty.
struct FtsClause {
  std::string sql;
  std::vector<SqlValue> params;
  bool empty() const { return sql.empty(); }
};

// "{id_column} IN (SELECT rowid FROM product_search WHERE product_search
// MATCH ?)" with the distinct terms of three or more characters, each quoted,
// joined by " OR ". No clause when no term is that long, or when the first
// distinct term is shorter (the searched text itself comes first, so a short
// search is never pre-filtered). Pure; never fails.
FtsClause fts_match_clause(std::span<const std::string> terms, std::string_view id_column);

// The pre-filter of a product search: fts_match_clause of its terms; for a
// long code or GTIN (code_tail_suffices) of the terms' last
// CODE_TAIL_DIGITS digits, which find the same cards among the conditions'
// matches without reading the long lists of the digits that a maker's whole
// range shares (a GTIN's country and company prefix is in nearly every row).
inline constexpr std::size_t CODE_TAIL_DIGITS = 7;
FtsClause search_prefilter(const SearchConditions& conditions, std::string_view id_column);

// The filter of a product search as build_where runs it: "({conditions})
// [AND {search_prefilter}]" and its values in binding order.
struct SearchWhere {
  std::string sql;
  std::vector<SqlValue> values;
};
SearchWhere search_where(const SearchConditions& conditions);

// Runs "{select} WHERE ({conditions}) [AND {search_prefilter}] {suffix}" with the
// condition values, the clause's value and `extra`, in that order. `select`
// and `suffix` are the caller's fixed texts. Returns the rows, or the
// database's error text unchanged. Takes no lock and opens no transaction.
Result<std::vector<JsonRow>> build_where(Db& db, std::string_view select, const SearchConditions& conditions,
                                         std::string_view suffix, std::vector<SqlValue> extra);

}  // namespace kestov
