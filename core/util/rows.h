// Small conversions and filters over rows (JSON objects, normally database
// rows) and over lists of JSON values from request bodies and spreadsheets.
// Fields are read with the JSON conversions (value_as_string, value_as_f64),
// so the number 12 and the text 12 give the same text; a missing key reads
// as null. Results keep the order of the input. Functions that give
// "references" return pointers or views into their argument, which must
// outlive the result. All functions are pure and cannot fail.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/util/json.h"
#include "core/util/orders.h"

namespace kestov {

// A set of texts with byte-wise equality and no order.
using TextSet = std::unordered_set<std::string>;
// Rows keyed by a text, with no order.
using RowsByCode = std::unordered_map<std::string, Json>;

// ---- One text per row or value -----------------------------------------------

// value_as_string of each value.
std::vector<std::string> values_as_strings(std::span<const Json> values);
// value_as_string of each row's store_no / name / product_code.
std::vector<std::string> store_numbers_of_rows(std::span<const Json> rows);
std::vector<std::string> names_of_rows(std::span<const Json> rows);
std::vector<std::string> product_codes_of_rows(std::span<const Json> rows);
// (product_code, barcode) of each row, both trimmed.
std::vector<std::pair<std::string, std::string>> code_barcode_pairs(std::span<const Json> rows);

// Each cell as lower-case text: "" for a cell that is not truthy (null,
// false, 0, ""), else its text; trimmed in the first form, untrimmed in the
// second.
std::vector<std::string> cells_as_lower_trimmed(std::span<const Json> cells);
std::vector<std::string> cells_as_lower(std::span<const Json> cells);

// (trimmed lower-case text, text unchanged) of each header cell, with no
// truthiness rule: false gives ("false", "false").
std::vector<std::pair<std::string, std::string>> headers_with_normalized(std::span<const Json> cells);

// A copy of the items of each value that is an array; an empty list for any other value.
std::vector<std::vector<Json>> rows_as_cell_lists(std::span<const Json> values);

// ---- Filtered texts ----------------------------------------------------------

// The trimmed text of each value, empty results dropped.
std::vector<std::string> trimmed_nonempty_texts(std::span<const Json> values);
// Copies of the texts that are not in the set; duplicates stay.
std::vector<std::string> strings_not_in_set(std::span<const std::string> texts, const TextSet& set);
// As strings_not_in_set, as views of the given texts.
std::vector<std::string_view> codes_not_in_set(std::span<const std::string> texts, const TextSet& set);
// Removes the empty texts (texts of white space alone stay).
void retain_nonempty_strings(std::vector<std::string>& texts);
// Removes the texts that equal no text of `allowed`.
void retain_strings_in_list(std::vector<std::string>& texts, std::span<const std::string> allowed);

// ---- Rows and positions ------------------------------------------------------

// The rows whose batch_number is present, not null, and has a non-empty text
// (a batch of spaces passes, and so does false).
std::vector<const Json*> rows_with_batch_number(std::span<const Json> rows);
// The rows whose code reads as "" (missing and null included).
std::vector<const Json*> rows_without_code(std::span<const Json> rows);
// The rows keyed by the text of their code; a later row replaces an earlier
// one with the same key (rows without a code share the key "").
RowsByCode code_set_of_rows(std::vector<Json> rows);
// The payload (null when it has none) of every realtime message whose type is
// the text "mobile_scan"; other messages are skipped.
std::vector<Json> mobile_scan_payloads(std::span<const Json> messages);

}  // namespace kestov
