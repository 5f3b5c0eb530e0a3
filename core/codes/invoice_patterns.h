// The patterns with which the invoice-line reader picks strengths, pack
// counts, amounts and expiry dates out of invoice lines and product names.
//
// Each is compiled once, on first use, and then shared read-only by all
// threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/util/regex.h"

namespace kestov {

// A number and the unit word after white space ("500 mg"); replaced by
// "${1}${2}" to join them.
const Regex& STRENGTH_UNIT_SPACE_PATTERN();

// White space around a slash; replaced by "/".
const Regex& SLASH_SPACING_PATTERN();

// The units of a dosage strength, as an alternation.
inline constexpr std::string_view STRENGTH_UNITS = "mg|mcg|g|gm|ml|l|iu|%";

// Backtracking steps allowed per match attempt of STRENGTH_PATTERN.
inline constexpr uint32_t STRENGTH_MATCH_LIMIT = 1'000'000;

// Steps that one search of STRENGTH_PATTERN or PACK_COUNT_PATTERN may take
// over a whole name, all its attempts together. A run of digits costs each
// attempt a walk back along it, so the work of a name grows with the square
// of its length; a real name of the longest kept length needs a few
// thousand, while a name of digits alone stops here in a few milliseconds.
inline constexpr uint64_t NAME_PATTERN_STEPS = 200'000;

// One dosage strength in a lower-cased name: group 1 the number (or numbers
// joined by slashes, each with its own optional unit), group 2 the final unit;
// a unit followed directly by a letter a-z is not a unit. An attempt that
// needs more than STRENGTH_MATCH_LIMIT steps fails, and so does the search
// once the name's NAME_PATTERN_STEPS are spent: Regex::try_find reports it as
// an error, find() as no match, find_all keeps the matches before it.
const Regex& STRENGTH_PATTERN();

// The pack count in a lower-cased name ("20 tabs"): group 1. One search
// takes at most NAME_PATTERN_STEPS.
const Regex& PACK_COUNT_PATTERN();

// A whole token that is a number joined to a unit or pack word ("500mg", "20tab").
const Regex& STRENGTH_TOKEN_PATTERN();

// A whole token that is an amount ("1,250.50", "12").
const Regex& AMOUNT_TOKEN_PATTERN();

// The expiry date in an invoice line: day-month-year, a 20xx year with month
// and optional day, or month-year, the parts separated by "/", "." or "-".
const Regex& LINE_DATE_PATTERN();

}  // namespace kestov
