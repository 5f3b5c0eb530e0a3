#include "core/codes/clean_code.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/util/json_value.h"
#include "core/util/text.h"
#include "core/util/unique_texts.h"

namespace kestov {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Index just past the run of ASCII digits that starts at i.
std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

// ^[0-9]+(\.[0-9]+)?[eE]\+[0-9]+$ : the scientific notation in which
// spreadsheets write long numbers (always with an explicit plus sign).
bool is_spreadsheet_scientific(std::string_view s) {
  std::size_t i = skip_digits(s, 0);
  if (i == 0) return false;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac = skip_digits(s, i + 1);
    if (frac == i + 1) return false;
    i = frac;
  }
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return false;
  if (++i >= s.size() || s[i] != '+') return false;
  const std::size_t exp = skip_digits(s, ++i);
  return exp > i && exp == s.size();
}

bool equals_ascii_nocase(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// A spreadsheet that stored a code as a number writes it back with ".0":
// three or more characters, ".0" at the end, only ASCII digits before it.
std::string_view strip_trailing_point_zero(std::string_view s) {
  if (s.size() < 3 || !s.ends_with(".0")) return s;
  const std::string_view head = s.substr(0, s.size() - 2);
  if (!std::all_of(head.begin(), head.end(), is_digit)) return s;
  return head;
}

// The separators between codes in one text: , ; / | LF, white space and the
// information separators U+001C..U+001F (the GS1 group separator among them).
bool is_code_separator(char32_t c) {
  return c == ',' || c == ';' || c == '/' || c == '\n' || c == '|' || (c >= 0x1C && c <= 0x1F) ||
         is_white_space(c);
}

// Appends the fragments of `part` between runs of separators.
void split_code_fragments(std::string_view part, std::vector<std::string_view>& out) {
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < part.size();) {
    const std::size_t at = pos;
    const bool sep = is_code_separator(next_code_point(part, pos));
    if (sep && start != std::string_view::npos) {
      out.push_back(part.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!sep && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(part.substr(start));
}

}  // namespace

std::string clean_code_cell(std::string_view text) {
  std::string_view t = trim_ws(text);
  if (t.empty()) return "";
  if (equals_ascii_nocase(t, "null") || equals_ascii_nocase(t, "none") || equals_ascii_nocase(t, "nan")) {
    return "";
  }
  if (is_spreadsheet_scientific(t)) {
    const double v = text_to_f64(t);
    if (std::isfinite(v)) return format_number(std::trunc(v));
    // A value too large for a double is kept as the text it came as.
  }
  t = strip_trailing_point_zero(t);
  return std::string(trim_ws(strip_tab_cr_lf(t)));
}

std::string clean_code(std::string_view text) {
  return alnum_only(strip_trailing_point_zero(trim_ws(text)));
}

std::vector<std::string> parse_code_list(const Json& value) {
  std::vector<std::string> parts;
  if (value.is_null()) return {};
  if (value.is_array()) {
    for (const Json& item : value) {
      if (!item.is_null()) parts.push_back(value_as_string(item));
    }
  } else {
    parts.push_back(value_as_string(value));
  }

  std::vector<std::string_view> fragments;
  for (const std::string& part : parts) split_code_fragments(part, fragments);

  UniqueTexts codes;
  for (std::string_view fragment : fragments) {
    std::string code = clean_code(fragment);
    if (code.empty()) continue;
    // Words that scripts and spreadsheets write for an empty or boolean cell.
    if (equals_ascii_nocase(code, "nan") || equals_ascii_nocase(code, "none") ||
        equals_ascii_nocase(code, "null") || equals_ascii_nocase(code, "true") ||
        equals_ascii_nocase(code, "false")) {
      continue;
    }
    codes.add(std::move(code));
  }
  return std::move(codes).take();
}

std::vector<std::string> clean_codes_of_values(std::span<const Json> values) {
  std::vector<std::string> out;
  for (const Json& v : values) {
    std::string code = clean_code_cell(value_as_string(v));
    if (!code.empty()) out.push_back(std::move(code));
  }
  return out;
}

}  // namespace kestov
