// Code cleaners and code lists: bring product codes, barcodes and GTINs that
// arrive from spreadsheet cells, scanners, forms and JSON lists into one shape
// before they are stored or compared.
//
// All functions are pure and safe to call from any number of threads.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "core/util/number_text.h"

namespace kestov {

// The mild cleaner for a code from a cell or a form field: trimmed; the
// empty-cell words null/none/nan (any case) give ""; spreadsheet scientific
// notation ("6.22123456789E+12") becomes its integer digits; a trailing ".0"
// after digits only is dropped; TAB, LF and CR are removed; trimmed again.
std::string clean_code_cell(std::string_view text);

// The strict cleaner for codes that are compared: trimmed, trailing ".0"
// after digits only dropped, then only ASCII letters and digits kept.
std::string clean_code(std::string_view text);

// Distinct cleaned codes, in order of first occurrence, from one code, a
// list of codes or a text of several codes split at , ; / | LF, white space
// and U+001C..U+001F. Empty codes and the words nan/none/null/true/false
// are dropped.
std::vector<std::string> parse_code_list(const Json& value);

// clean_code_cell of each value's text, empty results dropped; duplicates stay.
std::vector<std::string> clean_codes_of_values(std::span<const Json> values);

}  // namespace kestov
