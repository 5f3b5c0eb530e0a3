/*
 * Scores catalogue rows one at a time and shortens the caller's span as it goes, so a caller can
 * stop after any match and resume later.
 */
#include "core/invoices/name_match.h"

#include <algorithm>

#include "core/invoices/name_similarity.h"
#include "core/util/json_value.h"

namespace kestov {

std::optional<ScoredMatch> next_name_match(std::span<Json>& rest, std::string_view name) {
  while (!rest.empty()) {
    Json& row = rest.front();
    // Shortening the span leaves the row itself in place, so the reference stays valid for the
    // move below.
    rest = rest.subspan(1);
    const int64_t score = std::max(name_similarity(name, field_as_string(row, "name_en")),
                                   name_similarity(name, field_as_string(row, "name")));
    if (score >= 1) return ScoredMatch{std::move(row), score};
  }
  return std::nullopt;
}

}  // namespace kestov
