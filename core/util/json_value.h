// Loose conversions of JSON values, used by every handler to read request
// bodies, database rows and spreadsheet cells whose types cannot be trusted.
// They follow the browser's String(), Number(), parseInt() and || rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace kestov {

// Text of a value: null -> "", booleans "true"/"false", numbers as the system
// prints them, strings unchanged, arrays joined by ",", objects "[object Object]".
std::string value_as_string(const Json& v);

// value_as_string of each item of an array; the empty list for anything else.
std::vector<std::string> value_as_string_list(const Json& v);
// The field of an object, null when missing.
Json json_field(const Json& obj, std::string_view key);
// value_as_string of the field, trimmed.
std::string json_field_text(const Json& obj, std::string_view key);
Json json_field_or(const Json* obj, std::string_view key, const Json& fallback);
// A loosely written number: commas dropped, trimmed; 0 for no number.
double json_field_number(const Json* obj, std::string_view key);
// The texts of value_as_string_list without empty ones and repeats, in first-seen order.
std::vector<std::string> unique_nonempty_texts(const Json& v);

// value_as_string, trimmed of Unicode white space, then upper-cased (full Unicode mapping).
std::string value_as_upper_trimmed(const Json& v);

// A value as a number; always finite (NaN and infinities become 0).
double value_as_f64(const Json& v);

// A text as a number: trimmed, "" -> 0, NaN when it is no number; infinities kept.
double text_to_f64(std::string_view text);

// parseInt-like: leading white space, optional sign, ASCII digits; none when
// there are no digits or the number does not fit 64 bits.
std::optional<int64_t> value_parse_int(const Json& v);

// True unless null, false, a number equal to 0 or NaN, or the empty string.
bool value_is_truthy(const Json& v);

// a when a is truthy, else b.
const Json& first_truthy(const Json& a, const Json& b);

// The value under key, or null when the object has no such key (or is no object).
const Json& field_or_null(const Json& obj, std::string_view key);
int64_t field_as_i64(const Json& obj, std::string_view key);
double field_as_f64(const Json& obj, std::string_view key);
std::string field_as_string(const Json& obj, std::string_view key);

// Truncates toward zero to int64, saturating; NaN gives 0.
int64_t f64_to_i64_saturating(double x);

// Text of a quantity or amount for messages: whole values with one decimal ("5.0").
std::string number_to_text(double x);

// A spreadsheet cell as a number; NaN when the cell holds no number.
double cell_as_f64(const Json& v);

// True when the row's code reads as the empty text.
bool code_is_empty(const Json& row);

// True when the event object's type is the string "mobile_scan".
bool is_mobile_scan_message(const Json& event);

// Compact JSON text of `v` as answers are sent: keys in stored order,
// invalid UTF-8 in strings written as U+FFFD.
std::string json_text(const Json& v);
// json_text of the object `obj` with the JSON text `value_text` written as
// the value of its member `key`.
std::string json_text_with_member(const Json& obj, std::string_view key, std::string_view value_text);

// True when the compact JSON text of `v` is at most about `bytes` long: each
// string counts its bytes and quotes (escapes are not counted), each number
// its longest text. Looks at no more of `v` than that many bytes' worth, so a
// large value costs no more to judge than a small one.
bool json_text_within(const Json& v, std::size_t bytes);

// Appends `"key":` then `value_text` (JSON text) to the object text being
// written in `out`, after a comma unless `out` ends in its opening brace.
// `key` is plain text that needs no escaping.
void append_json_member(std::string& out, std::string_view key, std::string_view value_text);

}  // namespace kestov
