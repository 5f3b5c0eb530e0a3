// The fixed orders in which handlers hand lists back. Every sort is stable:
// elements that compare equal keep the order in which they arrived (normally
// the order of the query that produced them). Keys are read with the JSON
// conversions, so a number stored as text sorts like the number; an element
// that is no object, or lacks the key, reads as null.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/util/json.h"

namespace kestov {

// A candidate row with its integer score.
using ScoredMatch = std::pair<Json, int64_t>;

// Largest numeric `id` first: the id is read as a number and truncated toward
// zero (missing, null and non-numeric ids count as 0).
void sort_rows_by_id_desc(std::vector<Json>& rows);

// True when product row a goes before row b in code order: first by the
// integer at the start of `code` (leading white space and a sign allowed; 0
// when there is none), then by the code's text, byte by byte.
bool product_code_less(const Json& a, const Json& b);

// Product rows in code order (product_code_less).
void stable_sort_rows_by_code(std::vector<Json>& rows);

// Texts ascending, byte by byte over their UTF-8 (code point order; no case
// folding, no collation).
void stable_sort_strings(std::vector<std::string>& texts);

// Highest score first.
void stable_sort_matches_by_score(std::vector<ScoredMatch>& matches);

}  // namespace kestov
