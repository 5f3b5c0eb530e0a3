#include "core/util/arabic.h"

#include <optional>

#include "core/util/text.h"

namespace kestov {

namespace {

// Rewrites every character of the text through map (which returns the
// character itself when it has nothing to change).
template <class Map>
std::string map_chars(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    append_utf8(out, map(next_code_point(text, pos)));
  }
  return out;
}

bool is_list_separator(char c) { return c == ',' || c == ';' || c == '|'; }

}  // namespace

std::string fold_alef_ya(std::string_view text) {
  return map_chars(text, [](char32_t c) -> char32_t {
    switch (c) {
      case U'\u0622':
      case U'\u0623':
      case U'\u0625':
      case U'\u0671':
        return U'\u0627';
      case U'\u0649':
        return U'\u064A';
      default:
        return c;
    }
  });
}

std::string fold_hamza_carriers(std::string_view text) {
  return map_chars(text, [](char32_t c) -> char32_t {
    return (c == U'\u0624' || c == U'\u0626') ? U'\u0621' : c;
  });
}

std::string arabic_digits_to_ascii(std::string_view text) {
  return map_chars(text, [](char32_t c) -> char32_t {
    return (c >= U'\u0660' && c <= U'\u0669') ? U'0' + (c - U'\u0660') : c;
  });
}

std::string sanitize_file_name(std::string_view text) {
  // The nine characters are ASCII, and ASCII bytes never occur inside a
  // multi-byte UTF-8 sequence, so a byte-wise pass is exact.
  std::string out(text);
  for (char& c : out) {
    switch (c) {
      case '\\':
      case '/':
      case '*':
      case '?':
      case ':':
      case '"':
      case '<':
      case '>':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::string trim_list_separators(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && is_list_separator(text[b])) ++b;
  while (e > b && is_list_separator(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string substring(std::string_view text, std::size_t start, std::size_t end) {
  if (end > text.size()) end = text.size();
  if (start > end) start = end;
  return std::string(text.substr(start, end - start));
}

}  // namespace kestov
