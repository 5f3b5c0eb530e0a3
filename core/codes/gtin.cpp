#include "core/codes/gtin.h"

#include <algorithm>

#include "core/codes/keyboard_layout.h"
#include "core/codes/scan_parser.h"
#include "core/util/arabic.h"
#include "core/util/regex.h"
#include "core/util/text.h"

namespace kestov {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// EAN-8, UPC-A and EAN-13 are GTINs written without their leading zeros.
std::string padded_gtin(std::string_view digits) {
  if (digits.size() == 8 || digits.size() == 12 || digits.size() == 13) {
    return std::string(14 - digits.size(), '0') + std::string(digits);
  }
  return std::string(digits);
}

// The run of at most 14 ASCII digits that starts at `from`.
std::string_view digit_run(std::string_view s, std::size_t from) {
  std::size_t end = from;
  while (end < s.size() && end - from < 14 && is_digit(s[end])) ++end;
  return s.substr(from, end - from);
}

// The GTIN a text's digits alone give.
std::string gtin_of_digits(std::string_view digits) {
  if (digits.size() == 14) return std::string(digits);
  if (digits.size() == 8 || digits.size() == 12 || digits.size() == 13) return padded_gtin(digits);
  if (digits.size() > 14 && digits.starts_with("01")) return std::string(digit_run(digits, 2));
  return "";
}

// No written form below matches a text of at most 15 ASCII digits (an
// element string needs 16), and nothing before them changes it.
constexpr std::size_t DIGITS_ONLY_BYTES = 15;

}  // namespace

std::string extract_gtin(std::string_view text) {
  if (text.empty()) return "";
  // A GTIN as a scanner or a card gives it: its digits decide.
  if (text.size() <= DIGITS_ONLY_BYTES && std::all_of(text.begin(), text.end(), is_digit)) return gtin_of_digits(text);
  // Invalid bytes become U+FFFD first, so that the patterns can read the text.
  const std::string valid = utf8_lossy(text);
  std::string s = arabic_digits_to_ascii(trim_ws(valid));
  s = decode_arabic_keyboard_layout(s);
  if (s.size() >= 3 && s[0] == ']' && std::string_view("dqcQDC").find(s[1]) != std::string_view::npos &&
      is_digit(s[2])) {
    s.erase(0, 3);  // a scanner's symbology identifier
  }
  s = normalize_gs_separators(s);

  // The written forms of a GTIN, in order of trust.
  static const Regex PARENTHESISED("\\(01\\)([0-9]{8,14})");
  static const Regex DIGITAL_LINK("/01/([0-9]{8,14})");
  static const Regex ELEMENT_STRING("(?:^|[^0-9])01([0-9]{14})");
  static const Regex LABELLED("(?i)(?:gtin|barcode|01)[\\s:=]+([0-9]{8,14})");
  if (auto m = PARENTHESISED.find(s)) return padded_gtin(m->group(1));
  if (auto m = DIGITAL_LINK.find(s)) return padded_gtin(m->group(1));
  if (auto m = ELEMENT_STRING.find(s)) return std::string(m->group(1));
  if (auto m = LABELLED.find(s)) return padded_gtin(m->group(1));

  // Otherwise the text's digits alone decide.
  return gtin_of_digits(digits_only(s));
}

}  // namespace kestov
