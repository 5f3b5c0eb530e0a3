#include "core/codes/keyboard_layout.h"

#include <array>

namespace kestov {

namespace {

// Windows' Arabic (101) layout: the character each key sends, and the key on
// a US keyboard. Shifted keys give the capital letter (or "?").
constexpr CharMapEntry LAYOUT_KEYS[] = {
    // Shifted keys.
    {U'\u064E', "Q"}, {U'\u064B', "W"}, {U'\u064F', "E"}, {U'\u064C', "R"}, {U'\uFEF7', "T"},
    {U'\u0625', "Y"}, {U'\u2018', "U"}, {U'\u00F7', "I"}, {U'\u00D7', "O"}, {U'\u061B', "P"},
    {U'\u0650', "A"}, {U'\u064D', "S"}, {U']', "D"},      {U'[', "F"},      {U'\uFEF5', "G"},
    {U'\u0623', "H"}, {U'\u0640', "J"}, {U'\u060C', "K"}, {U'/', "L"},      {U'~', "Z"},
    {U'\u0652', "X"}, {U'}', "C"},      {U'{', "V"},      {U'\uFEF9', "B"}, {U'\u0622', "N"},
    {U'\u2019', "M"}, {U'\u061F', "?"},
    // Unshifted keys.
    {U'\u0636', "q"}, {U'\u0635', "w"}, {U'\u062B', "e"}, {U'\u0642', "r"}, {U'\u0641', "t"},
    {U'\u063A', "y"}, {U'\u0639', "u"}, {U'\u0647', "i"}, {U'\u062E', "o"}, {U'\u062D', "p"},
    {U'\u062C', "["}, {U'\u062F', "]"}, {U'\u0634', "a"}, {U'\u0633', "s"}, {U'\u064A', "d"},
    {U'\u0628', "f"}, {U'\u0644', "g"}, {U'\u0627', "h"}, {U'\u062A', "j"}, {U'\u0646', "k"},
    {U'\u0645', "l"}, {U'\u0643', ";"}, {U'\u0637', "'"}, {U'\u0626', "z"}, {U'\u0621', "x"},
    {U'\u0624', "c"}, {U'\u0631', "v"}, {U'\uFEFB', "b"}, {U'\u0649', "n"}, {U'\u0629', "m"},
    {U'\u0648', ","}, {U'\u0632', "."}, {U'\u0638', "/"}, {U'\u0630', "`"},
    // Arabic-Indic and Extended Arabic-Indic digits.
    {U'\u0660', "0"}, {U'\u0661', "1"}, {U'\u0662', "2"}, {U'\u0663', "3"}, {U'\u0664', "4"},
    {U'\u0665', "5"}, {U'\u0666', "6"}, {U'\u0667', "7"}, {U'\u0668', "8"}, {U'\u0669', "9"},
    {U'\u06F0', "0"}, {U'\u06F1', "1"}, {U'\u06F2', "2"}, {U'\u06F3', "3"}, {U'\u06F4', "4"},
    {U'\u06F5', "5"}, {U'\u06F6', "6"}, {U'\u06F7', "7"}, {U'\u06F8', "8"}, {U'\u06F9', "9"},
};
static_assert(std::size(LAYOUT_KEYS) == 81);

// The same table as a direct lookup, so that the decoding of one character is
// an array read: slot for the Arabic block, a short search for the rest.
struct FastLayout {
  std::array<char, 0x100> arabic{};  // U+0600..U+06FF
  std::array<std::pair<char32_t, char>, 16> other{};
  std::size_t other_count = 0;

  FastLayout() {
    for (const CharMapEntry& e : LAYOUT_KEYS) {
      if (e.from >= 0x0600 && e.from <= 0x06FF) {
        arabic[e.from - 0x0600] = e.to[0];
      } else {
        other[other_count++] = {e.from, e.to[0]};
      }
    }
  }

  // The key of c, or 0 when c is no key of the layout.
  char key(char32_t c) const {
    if (c >= 0x0600 && c <= 0x06FF) return arabic[c - 0x0600];
    for (std::size_t i = 0; i < other_count; ++i) {
      if (other[i].first == c) return other[i].second;
    }
    return 0;
  }
};

const FastLayout& fast_layout() {
  static const FastLayout layout;
  return layout;
}

// [\x{0600}-\x{06FF}\x{0750}-\x{077F}\x{FB50}-\x{FC3F}\x{FE70}-\x{FEFC}]
bool is_arabic_script_char(char32_t c) {
  return (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) ||
         (c >= 0xFB50 && c <= 0xFC3F) || (c >= 0xFE70 && c <= 0xFEFC);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// (?:^01|\(01\)|^[0-9]{14}): the text looks like a GS1 element string.
bool looks_like_gs1(std::string_view text) {
  if (text.starts_with("01")) return true;
  if (text.find("(01)") != std::string_view::npos) return true;
  if (text.size() < 14) return false;
  for (std::size_t i = 0; i < 14; ++i) {
    if (!is_ascii_digit(text[i])) return false;
  }
  return true;
}

bool is_shift_symbol(char c) { return c == '}' || c == '~' || c == '{'; }
bool is_bracket_key(char c) {
  return c == '}' || c == ']' || c == '[' || c == '{' || c == '~' || c == '/';
}

// Whether the text shows typing under the Arabic layout.
bool typed_under_arabic_layout(std::string_view text) {
  bool shift_symbol = false;
  bool bracket = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      shift_symbol = shift_symbol || is_shift_symbol(static_cast<char>(b));
      bracket = bracket || is_bracket_key(static_cast<char>(b));
      ++pos;
      continue;
    }
    const char32_t c = next_code_point(text, pos);
    // Arabic letters, or a non-ASCII key of the layout (÷, ×, ‘, ’ ...).
    if (is_arabic_script_char(c) || fast_layout().key(c) != 0) return true;
  }
  if (shift_symbol) return true;
  return bracket && looks_like_gs1(text);
}

constexpr char32_t LAM = U'\u0644';

// The key of a lam-alef pair typed with one key press, or 0.
char lam_alef_key(char32_t alef) {
  switch (alef) {
    case U'\u0625': return 'T';
    case U'\u0623': return 'G';
    case U'\u0622': return 'B';
    case U'\u0627': return 'B';
    default: return 0;
  }
}

}  // namespace

const CharMap& KEYBOARD_LAYOUT_MAP() {
  static const CharMap map = char_map_from_array(LAYOUT_KEYS);
  return map;
}

std::string decode_arabic_keyboard_layout(std::string_view text) {
  if (text.empty()) return "";
  if (!typed_under_arabic_layout(text)) return std::string(text);

  const FastLayout& layout = fast_layout();
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    // The lam-alef pairs go first, before lam and alef are keys on their own.
    // No key maps to a lam or an alef, so one left-to-right pass over the
    // pairs gives what replacing each pair over the whole text in turn gives.
    if (c == LAM && pos < text.size()) {
      std::size_t next = pos;
      const char pair_key = lam_alef_key(next_code_point(text, next));
      if (pair_key != 0) {
        out.push_back(pair_key);
        pos = next;
        continue;
      }
    }
    const char key = layout.key(c);
    if (key != 0) {
      out.push_back(key);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace kestov
