// GS1 element strings that reached us without group separators, such as
// 0106285096000842102024A1124010117260101: a fixed, ordered table of whole-
// text patterns, one per order of application identifiers that we accept.
//
// The table is built once, on first use, and then only read: safe to use from
// any number of threads.
#pragma once

#include <span>
#include <string_view>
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

}  // namespace kestov
