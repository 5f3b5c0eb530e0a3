/*
 * Builds SQL text and its value list side by side, since placeholders bind by position.
 * build_where takes its filter from search_where, which asks search_prefilter for the full-text
 * part, and that passes whole or shortened terms to fts_match_clause. Only build_where reaches the
 * database.
 */
#include "core/catalog/search_query.h"

#include <algorithm>

#include "core/db/sql_text.h"
#include "core/util/text.h"

namespace kestov {

FtsClause fts_match_clause(std::span<const std::string> terms, std::string_view id_column) {
  std::vector<std::string> distinct;
  for (const auto& t : terms)
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
  std::vector<std::string_view> usable = terms_of_three_chars(distinct);
  // Testing usable first also covers an empty distinct, where front() would be undefined.
  if (usable.empty() || char_count(distinct.front()) < 3) return {};

  std::string expression;
  for (const auto& quoted : quote_fts_terms(usable)) {
    if (!expression.empty()) expression += " OR ";
    expression += quoted;
  }
  FtsClause clause;
  clause.sql = std::string(id_column) + " IN (SELECT rowid FROM product_search WHERE product_search MATCH ?)";
  clause.params.emplace_back(std::move(expression));
  return clause;
}

FtsClause search_prefilter(const SearchConditions& conditions, std::string_view id_column) {
  if (!conditions.code_tail_suffices) return fts_match_clause(conditions.fts_terms, id_column);
  std::vector<std::string> tails;
  // 06225847217280 is cut to 7217280, and a term of 7 or fewer stays whole. Terms that become
  // equal here are merged by fts_match_clause.
  for (const auto& t : conditions.fts_terms)
    tails.push_back(t.size() > CODE_TAIL_DIGITS ? t.substr(t.size() - CODE_TAIL_DIGITS) : t);
  return fts_match_clause(tails, id_column);
}

SearchWhere search_where(const SearchConditions& conditions) {
  FtsClause fts = search_prefilter(conditions, "p.id");
  SearchWhere where;
  where.sql = "(" + conditions.sql + ")";
  // AND binds tighter than OR, so without the brackets above an OR in the conditions could let
  // rows past the pre-filter.
  if (!fts.empty()) where.sql += " AND " + fts.sql;
  where.values = conditions.params;
  where.values.insert(where.values.end(), std::make_move_iterator(fts.params.begin()),
                      std::make_move_iterator(fts.params.end()));
  return where;
}

Result<std::vector<JsonRow>> build_where(Db& db, std::string_view select, const SearchConditions& conditions,
                                         std::string_view suffix, std::vector<SqlValue> extra) {
  SearchWhere where = search_where(conditions);
  std::string sql = std::string(select) + " WHERE " + where.sql + " ";
  sql += suffix;
  std::vector<SqlValue> values = std::move(where.values);
  // These come last because their placeholders stand in suffix, such as the ranking's nine and
  // then a LIMIT.
  values.insert(values.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return sql_query_rows(db, sql, std::move(values));
}

}  // namespace kestov
