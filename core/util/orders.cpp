/*
 * Sorts rows, texts and scored matches with std::stable_sort, so ties stay in arrival order. The
 * row sorts share one template that reads a key from each row, sorts the keys with their row
 * indexes, and then moves the rows into that order. The code order used for whole lists and for a
 * single pair of rows comes from the same key and comparison, so the two cannot disagree.
 */
#include "core/util/orders.h"

#include <algorithm>
#include <string_view>

#include "core/util/json_value.h"

namespace kestov {

namespace {

struct CodeKey {
  int64_t number;
  std::string text;
};

CodeKey code_key(const Json& row) {
  const Json& code = field_or_null(row, "code");
  return CodeKey{value_parse_int(code).value_or(0), value_as_string(code)};
}

// "9" goes before "10" because 9 < 10; "10" goes before "10A" because the numbers tie and the
// shorter text is a prefix.
bool code_key_less(const CodeKey& a, const CodeKey& b) {
  if (a.number != b.number) return a.number < b.number;
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
  return std::string_view(a.text).compare(b.text) < 0;
}

// Sorts rows stably by a key computed once per row.
template <class Key, class KeyOf, class Less>
void stable_sort_by_key(std::vector<Json>& rows, KeyOf key_of, Less less) {
  if (rows.size() < 2) return;
  std::vector<std::pair<Key, size_t>> keyed;
  keyed.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keyed.emplace_back(key_of(rows[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&](const auto& a, const auto& b) { return less(a.first, b.first); });
  std::vector<Json> sorted;
  sorted.reserve(rows.size());
  // Each index occurs once in keyed, so no row is moved from twice.
  for (auto& k : keyed) sorted.push_back(std::move(rows[k.second]));
  rows = std::move(sorted);
}

}  // namespace

void sort_rows_by_id_desc(std::vector<Json>& rows) {
  stable_sort_by_key<int64_t>(
      rows, [](const Json& r) { return field_as_i64(r, "id"); },
      [](int64_t a, int64_t b) { return a > b; });
}

bool product_code_less(const Json& a, const Json& b) { return code_key_less(code_key(a), code_key(b)); }

void stable_sort_rows_by_code(std::vector<Json>& rows) {
  stable_sort_by_key<CodeKey>(rows, code_key, code_key_less);
}

void stable_sort_strings(std::vector<std::string>& texts) {
  std::stable_sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    return std::string_view(a).compare(b) < 0;
  });
}

void stable_sort_matches_by_score(std::vector<ScoredMatch>& matches) {
  std::stable_sort(matches.begin(), matches.end(),
                   [](const ScoredMatch& a, const ScoredMatch& b) { return a.second > b.second; });
}

}  // namespace kestov
