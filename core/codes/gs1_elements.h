// GS1 element strings that reached us without group separators, such as
// 0106285096000842102024A1124010117260101: a fixed, ordered table of whole-
// text patterns, one per order of application identifiers that we accept.
//
// The table is built once, on first use, and then only read: safe to use from
// any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/regex.h"

namespace kestov {

// One accepted order of identifiers: a pattern that must match the whole text,
// and the scan field ("gtin", "batch", "serial", "raw_expiry",
// "raw_prod_date") that each capture group fills, group 1 first.
struct Gs1ElementPattern {
  Regex pattern;
  std::vector<std::string_view> fields;
};

// The 26 rows in the order they are tried; the first row that matches wins.
// Every row starts with 01 and its 14 digits and holds a batch (10).
std::span<const Gs1ElementPattern> GS1_ELEMENT_PATTERNS();

// The first row of GS1_ELEMENT_PATTERNS that matches a text, and its captures.
struct Gs1ElementMatch {
  std::size_t row = 0;  // index into GS1_ELEMENT_PATTERNS
  // (field, captured text) in group order; `count` of them are set. The
  // texts view into the text that was matched.
  std::array<std::pair<std::string_view, std::string_view>, 5> values{};
  std::size_t count = 0;
};

// What trying the rows of GS1_ELEMENT_PATTERNS in order gives, read directly
// from the row descriptions instead of through the pattern engine (the same
// lazy-then-longer search, so the same row and the same captures, at a small
// fraction of the cost). None when no row matches the whole text.
std::optional<Gs1ElementMatch> match_gs1_element_string(std::string_view text);

}  // namespace kestov
