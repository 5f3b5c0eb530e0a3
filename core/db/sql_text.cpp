/*
 * Builds SQL text and parameters from plain texts and JSON values. Both kinds of quoting, for SQL
 * literals and for full-text terms, go through one helper that differs only in the quote
 * character. The id functions differ in how they treat a bad value: one turns it into 0 to keep a
 * parameter per row, the other drops it.
 */
#include "core/db/sql_text.h"

#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {

namespace {

// The text enclosed in `quote`, with every `quote` inside written twice.
std::string enclosed(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

bool is_ascii_digit_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string sql_literal(std::string_view text) { return enclosed(text, '\''); }

std::vector<std::string> quote_sql_literals(std::span<const std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(sql_literal(t));
  return out;
}

std::vector<std::string_view> terms_of_three_chars(std::span<const std::string> texts) {
  // The views point into `texts`, so those strings have to outlive the result and stay unchanged.
  std::vector<std::string_view> out;
  for (const std::string& t : texts) {
    if (char_count(t) >= 3) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> quote_fts_terms(std::span<const std::string_view> terms) {
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (std::string_view t : terms) out.push_back(enclosed(t, '"'));
  return out;
}

std::vector<std::string> quote_fts_terms(std::span<const std::string> terms) {
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (const std::string& t : terms) out.push_back(enclosed(t, '"'));
  return out;
}

SqlValue sql_text_param(std::string text) { return SqlValue(std::move(text)); }

SqlValue sql_text_param_str(std::string_view text) { return SqlValue(std::string(text)); }

std::vector<SqlValue> ids_as_params(std::span<const Json> rows) {
  std::vector<SqlValue> out;
  out.reserve(rows.size());
  for (const Json& row : rows) {
    // The saturating conversion matters because a plain cast of NaN or of a number beyond 64 bits
    // is undefined behaviour in C++.
    out.emplace_back(f64_to_i64_saturating(value_as_f64(field_or_null(row, "id"))));
  }
  return out;
}

std::vector<int64_t> numeric_ids(std::span<const Json> values) {
  std::vector<int64_t> out;
  for (const Json& v : values) {
    if (!is_ascii_digit_text(value_as_string(v))) continue;
    // The text is all digits here, so the 0 stands for a number too large to parse.
    out.push_back(value_parse_int(v).value_or(0));
  }
  return out;
}

std::string sql_expand_in_list(std::string_view sql, std::size_t n) {
  static constexpr std::string_view MARKER = "{ph}";
  const std::string ph = sql_placeholders(n);
  std::string text;
  text.reserve(sql.size() + ph.size());
  std::size_t pos = 0;
  // The search goes on behind the marker in `sql`, never in the inserted placeholders. With n = 0
  // the list becomes "()", which SQLite accepts as an empty set.
  for (std::size_t hit; (hit = sql.find(MARKER, pos)) != std::string_view::npos; pos = hit + MARKER.size()) {
    text.append(sql.substr(pos, hit - pos));
    text.append(ph);
  }
  text.append(sql.substr(pos));
  return text;
}

}  // namespace kestov
