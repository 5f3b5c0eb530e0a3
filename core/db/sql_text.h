// Texts and JSON values turned into pieces of SQL, full-text queries and
// bound parameters. All functions are pure and cannot fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/query.h"
#include "core/util/json.h"

namespace kestov {

// The SQL string literal of a text: enclosed in single quotes, every single
// quote inside written twice, so that no text can end the literal early.
std::string sql_literal(std::string_view text);

// `sql` with every "{ph}" marker replaced by sql_placeholders(n): the IN
// lists of a statement written for n values.
std::string sql_expand_in_list(std::string_view sql, std::size_t n);

// sql_literal of each text, in order.
std::vector<std::string> quote_sql_literals(std::span<const std::string> texts);

// sql_literal of every key of a hash map, in the map's (unspecified) order;
// for IN lists, where order does not matter.
template <class Map>
std::vector<std::string> quote_set_as_sql_literals(const Map& map) {
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(sql_literal(entry.first));
  return out;
}

// The texts of at least 3 characters (code points, not bytes), in order, as
// views of the given texts: the words the trigram index can search for.
std::vector<std::string_view> terms_of_three_chars(std::span<const std::string> texts);

// The FTS5 string of each term, in order: every double quote doubled and the
// whole enclosed in double quotes, so that the index reads it as one phrase
// of exactly that text, whatever operators or punctuation it holds.
std::vector<std::string> quote_fts_terms(std::span<const std::string_view> terms);
std::vector<std::string> quote_fts_terms(std::span<const std::string> terms);

// A text parameter holding its own copy of the text.
SqlValue sql_text_param(std::string text);
SqlValue sql_text_param_str(std::string_view text);

// One integer parameter per row, in order: the row's `id` read as a number
// and truncated toward zero (NaN and a missing id give 0; values beyond the
// 64-bit range give the nearest limit).
std::vector<SqlValue> ids_as_params(std::span<const Json> rows);

// The integers among the values, in order: only a value whose text is made of
// ASCII digits alone counts (no sign, point or space; not empty); a digit
// text too large for 64 bits gives 0.
std::vector<int64_t> numeric_ids(std::span<const Json> values);

}  // namespace kestov
