/*
 * Reads loosely typed JSON values as texts, numbers and truth values, and writes compact JSON
 * text. Most readers fetch a member through field_or_null, which answers a missing one with a
 * shared null, and hand it to value_as_string or value_as_f64, where the kinds of value are told
 * apart. Texts become numbers in text_to_f64, which reports "no number" as NaN; its callers decide
 * whether that turns into 0 or stays as a mark. The writing half either serializes, splices ready
 * JSON text into an object, or estimates a length against a budget without building the text.
 */
#include "core/util/json_value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/util/number_text.h"
#include "core/util/text.h"
#include "core/util/unique_texts.h"

namespace kestov {

namespace {

// Lives until the program ends, so a reference to it stays valid whatever happens to the object
// that was searched.
const Json& null_json() {
  static const Json null_value;
  return null_value;
}

template <class Int>
std::string int_text(Int v) {
  // The longest 64-bit integer text has 20 characters ("-9223372036854775808"), so to_chars cannot
  // run out of room and its error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Looks anywhere in the text, ignoring ASCII case, so "banana" counts as containing "nan".
bool contains_inf_or_nan(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("inf") != std::string::npos || lower.find("nan") != std::string::npos;
}

// The rest of a "0x" text: an optional sign, then hexadecimal digits only,
// read as a signed 64-bit integer.
double hex_text_to_f64(std::string_view rest) {
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nan("");
  // Magnitudes up to 2^63 (the most negative value) fit without overflow.
  constexpr uint64_t LIMIT = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (char c : rest) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nan("");
    // Tests before multiplying, so the product cannot wrap. With magnitude 2^59 the digit 0 passes
    // and gives exactly 2^63, while the digit 1 lowers the bound to 2^59 - 1 and is refused.
    if (magnitude > (LIMIT - static_cast<uint64_t>(d)) / 16) return std::nan("");
    magnitude = magnitude * 16 + static_cast<uint64_t>(d);
  }
  // 2^63 exists in the signed range only as a negative number: "0x-8000000000000000" is read,
  // "0x8000000000000000" is not.
  if (!negative && magnitude == LIMIT) return std::nan("");
  if (negative) return -static_cast<double>(magnitude);
  return static_cast<double>(magnitude);
}

// A decimal float: [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
// and nothing else. NaN when the text does not match; a magnitude too large
// gives an infinity and one too small gives zero.
double decimal_text_to_f64(std::string_view s) {
  const double nan = std::nan("");
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // from_chars takes no '+', so parsing starts after the sign and the sign is applied at the end.
  const std::size_t number_start = i;
  // Decimal order of magnitude of the first non-zero mantissa digit, to tell
  // overflow from underflow when the value leaves the range of a double.
  long first_nonzero_order = 0;
  bool seen_nonzero = false;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    if (!seen_nonzero && s[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++first_nonzero_order;
    ++int_digits;
    ++i;
  }
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      // The order is such that the value equals 0.d... times ten to that power: "120" gives 3,
      // "0.5" gives 0 and "0.05" gives -1. The first non-zero digit takes back its own decrement.
      if (!seen_nonzero) {
        --first_nonzero_order;
        if (s[i] != '0') {
          seen_nonzero = true;
          ++first_nonzero_order;
        }
      }
      ++frac_digits;
      ++i;
    }
  }
  // One digit on either side of the point is enough, so "12." and ".5" pass but "." does not.
  if (int_digits == 0 && frac_digits == 0) return nan;
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    const std::size_t exp_start = i;
    // The exponent stops growing below 10,000,000, which keeps it far from overflowing a long
    // however many digits follow.
    while (i < s.size() && is_digit(s[i])) {
      // Saturate: any exponent this large already leaves the range.
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_start) return nan;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return nan;

  double v = 0;
  const auto r = std::from_chars(s.data() + number_start, s.data() + s.size(), v, std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves v untouched, so the
  // order decides: "1e400" gives 1 + 400 > 0, an infinity, and "1e-400" gives 1 - 400, a zero.
  if (r.ec == std::errc::result_out_of_range) {
    v = (first_nonzero_order + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return nan;
  }
  return negative ? -v : v;
}

}  // namespace

std::string value_as_string(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return int_text(v.get<int64_t>());
    case Json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      // From 2^63 on the digits are those of the nearest double, so 9223372036854775808 reads as
      // "9223372036854776000"; smaller integers keep every digit.
      if (u >= (uint64_t{1} << 63)) return format_number(static_cast<double>(u));
      return int_text(u);
    }
    case Json::value_t::number_float:
      return format_number(v.get<double>());
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::array: {
      std::string out;
      // A flag rather than a test for empty output, because the first item may itself be empty:
      // [null, 1] must give ",1".
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.push_back(',');
        first = false;
        out += value_as_string(item);
      }
      return out;
    }
    case Json::value_t::object:
      return "[object Object]";
    default:
      return "";
  }
}

std::vector<std::string> value_as_string_list(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  out.reserve(v.size());
  for (const Json& item : v) out.push_back(value_as_string(item));
  return out;
}

std::string value_as_upper_trimmed(const Json& v) {
  return to_upper_unicode(trim_ws(value_as_string(v)));
}

double text_to_f64(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return 0;
  if (contains_inf_or_nan(t)) return std::nan("");
  // The prefix must come first. "-0x10" goes to the decimal reader, which stops at the 'x' and
  // gives NaN.
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) return hex_text_to_f64(t.substr(2));
  return decimal_text_to_f64(t);
}

double value_as_f64(const Json& v) {
  double x = 0;
  switch (v.type()) {
    case Json::value_t::boolean:
      x = v.get<bool>() ? 1 : 0;
      break;
    case Json::value_t::number_integer:
      x = static_cast<double>(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      x = static_cast<double>(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      x = v.get<double>();
      break;
    case Json::value_t::string:
      x = text_to_f64(v.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      // A single item is read by the same rules, to any depth; an empty or longer array stays 0.
      if (v.size() == 1) x = value_as_f64(v[0]);
      break;
    default:
      break;
  }
  return std::isfinite(x) ? x : 0;
}

// Works on the text of the value, so 3.9 gives 3 and ["42"] gives 42, while true has no leading
// digit and gives none.
std::optional<int64_t> value_parse_int(const Json& v) {
  const std::string text = value_as_string(v);
  std::string_view s = trim_start_whitespace(text);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t digits_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  // Having a digit also proves that s is not empty, which the read of s[0] below relies on.
  if (i == digits_start) return std::nullopt;

  // from_chars takes a '-' but not a '+'.
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  int64_t out = 0;
  const auto r = std::from_chars(begin, s.data() + i, out);
  if (r.ec != std::errc()) return std::nullopt;
  return out;
}

bool value_is_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: {
      const double x = v.get<double>();
      // NaN differs from 0, so it needs a test of its own to count as false.
      return x != 0 && !std::isnan(x);
    }
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    // Arrays and objects count as true even when empty.
    default:
      return true;
  }
}

// Returns one of its arguments by reference, so the result must not outlive them.
const Json& first_truthy(const Json& a, const Json& b) { return value_is_truthy(a) ? a : b; }

// The result points into `obj` or at the shared null; keep it only while `obj` lives unchanged. A
// stored null and a missing key look the same to the caller.
const Json& field_or_null(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return null_json();
  const auto it = obj.find(key);
  if (it == obj.end()) return null_json();
  return *it;
}

int64_t f64_to_i64_saturating(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exact as a double; -2^63 is the smallest int64 and converts exactly.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Casting a double outside the int64 range is undefined, so both ends are cut off first; -2^63
  // itself passes on to the cast.
  if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

int64_t field_as_i64(const Json& obj, std::string_view key) {
  // "1e30" saturates to the largest int64, but "1e400" gives 0, since value_as_f64 has already
  // replaced the infinity.
  return f64_to_i64_saturating(field_as_f64(obj, key));
}

double field_as_f64(const Json& obj, std::string_view key) { return value_as_f64(field_or_null(obj, key)); }

std::string field_as_string(const Json& obj, std::string_view key) {
  return value_as_string(field_or_null(obj, key));
}

std::string number_to_text(double x) {
  // For an infinity the difference is NaN, so infinities and NaN fall through to format_number.
  if (x - std::trunc(x) == 0) {
    // Whole values: all integer digits and one decimal ("5.0", "-0.0").
    char buf[330];
    // At most 309 integer digits, a sign, a point and one decimal make 312 characters, which fit
    // the buffer.
    const auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
  }
  return format_number(x);
}

double cell_as_f64(const Json& v) {
  if (v.is_number()) {
    if (v.is_number_float()) return v.get<double>();
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    return static_cast<double>(v.get<int64_t>());
  }
  if (v.is_string()) {
    const std::string_view t = trim_ws(v.get_ref<const std::string&>());
    // text_to_f64 would read an empty text as 0, which could not be told from a cell holding zero.
    if (t.empty()) return std::nan("");
    return text_to_f64(t);
  }
  return std::nan("");
}

bool code_is_empty(const Json& row) { return value_as_string(field_or_null(row, "code")).empty(); }

bool is_mobile_scan_message(const Json& event) {
  const Json& type = field_or_null(event, "type");
  return type.is_string() && type.get_ref<const std::string&>() == "mobile_scan";
}

Json json_field(const Json& obj, std::string_view key) { return field_or_null(obj, key); }

std::string json_field_text(const Json& obj, std::string_view key) {
  // The copy is made before the temporary text under the trimmed view is destroyed.
  return std::string(trim_ws(value_as_string(field_or_null(obj, key))));
}

Json json_field_or(const Json* obj, std::string_view key, const Json& fallback) {
  if (obj == nullptr || !obj->is_object()) return fallback;
  auto it = obj->find(key);
  // The fallback stands in only for a missing key; a stored null is returned as null.
  return it == obj->end() ? fallback : *it;
}

double json_field_number(const Json* obj, std::string_view key) {
  if (obj == nullptr) return 0;
  std::string text = value_as_string(json_field_or(obj, key, Json(0)));
  // Commas go wherever they stand, so "1,234.5" gives 1234.5 and "1,5" gives 15, where text_to_f64
  // would give NaN.
  std::erase(text, ',');
  std::string_view t = trim_ws(text);
  if (t.empty()) return 0;
  double d = text_to_f64(t);
  return std::isfinite(d) ? d : 0;
}

std::vector<std::string> unique_nonempty_texts(const Json& v) {
  UniqueTexts out;
  for (auto& s : value_as_string_list(v))
    if (!s.empty()) out.add(std::move(s));
  return std::move(out).take();
}

// Non-ASCII characters are written as they are, and the replace handler keeps invalid UTF-8 from
// throwing.
std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `value_text` is inserted unchecked, so it must be complete JSON. A key that `obj` lacks is not
// added: the caller puts a placeholder member where the text should go.
std::string json_text_with_member(const Json& obj, std::string_view key, std::string_view value_text) {
  std::string out = "{";
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it != obj.begin()) out += ',';
    out += json_text(Json(it.key()));
    out += ':';
    if (it.key() == key) {
      out += value_text;
    } else {
      out += json_text(*it);
    }
  }
  out += '}';
  return out;
}

namespace {

// The longest compact text of a JSON number (a double in 17 digits, its sign,
// point and exponent).
constexpr std::size_t NUMBER_TEXT_BYTES = 24;

// Takes the text of `v` from `left`; false once it would not fit.
bool take_json_text(const Json& v, std::size_t& left) {
  auto take = [&](std::size_t n) {
    // Compared before subtracting, because the unsigned budget would otherwise wrap to a huge one.
    if (n > left) return false;
    left -= n;
    return true;
  };
  switch (v.type()) {
    case Json::value_t::object:
      if (!take(2)) return false;
      for (const auto& [key, item] : v.items()) {
        // The comma is counted for the last member too, so the estimate errs upwards: {"a":1}
        // counts 2 + 5 + 24 = 31 for a text of 7.
        if (!take(key.size() + 4) || !take_json_text(item, left)) return false;  // quotes, colon and comma
      }
      return true;
    case Json::value_t::array:
      if (!take(2)) return false;
      for (const auto& item : v) {
        if (!take(1) || !take_json_text(item, left)) return false;
      }
      return true;
    case Json::value_t::string:
      return take(v.get_ref<const std::string&>().size() + 2);
    case Json::value_t::binary:
      return take(v.get_binary().size() * 4);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return take(NUMBER_TEXT_BYTES);
    default:
      return take(5);  // null, true, false
  }
}

}  // namespace

// `bytes` is a copy that serves as the budget shared by the whole recursion, which ends at the
// first piece that does not fit.
bool json_text_within(const Json& v, std::size_t bytes) { return take_json_text(v, bytes); }

void append_json_member(std::string& out, std::string_view key, std::string_view value_text) {
  // Complete JSON values do not end in '{', so a closing brace there belongs to the object just
  // opened.
  if (!out.empty() && out.back() != '{') out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
  out.append(value_text);
}

}  // namespace kestov
