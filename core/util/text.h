// Unicode primitives and small pure text routines shared by the handlers:
// white space, case mapping, UTF-8 decoding, the splits of list texts, the
// filters applied to codes and ids, and transliteration through a letter table.
//
// Texts are UTF-8. A character is a Unicode scalar value; counts and limits
// count characters, not bytes. Invalid UTF-8 bytes are read as U+FFFD.
// Every function here is pure and safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestov {

// ---- Unicode primitives ----------------------------------------------------

// The replacement character, given for every invalid UTF-8 sequence.
inline constexpr char32_t REPLACEMENT_CHAR = U'\uFFFD';

// Reads the character that starts at byte `pos` of `text` and advances `pos`
// past it. An invalid or truncated sequence gives one U+FFFD for its longest
// valid-looking start (at least one byte), the "maximal subpart" rule of
// Unicode. Requires pos < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Calls f on each code point of a valid UTF-8 text without NUL while f holds;
// false for any other text or when f said no.
template <class F>
bool each_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(s, i);
    if (cp == 0) return false;
    // The replacement character read from anything but its own bytes marks invalid UTF-8.
    if (cp == REPLACEMENT_CHAR && s.substr(at, i - at) != "\xEF\xBF\xBD") return false;
    if (!f(cp)) return false;
  }
  return true;
}

// The characters of a UTF-8 text; invalid bytes become U+FFFD.
std::u32string utf8_decode(std::string_view text);

// Appends the UTF-8 form of c (a surrogate or a value above U+10FFFF is
// written as U+FFFD).
void append_utf8(std::string& out, char32_t c);
std::string utf8_encode(std::u32string_view text);

// The number of characters (code points) of a UTF-8 text.
std::size_t char_count(std::string_view text);

// The first n characters of a UTF-8 text (the whole text when it is
// shorter), as a view into it; an invalid sequence counts as one character.
std::string_view chars_prefix(std::string_view text, std::size_t n);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without Unicode white space at both ends / at the start / at the end.
// The result views into the argument.
std::string_view trim_ws(std::string_view text);
std::string_view trim_start_whitespace(std::string_view text);
std::string_view trim_end_whitespace(std::string_view text);

// Full Unicode default case mappings of the whole text (root locale): one
// character may become several, e.g. the sharp s becomes "SS".
std::string to_upper_unicode(std::string_view text);
std::string to_lower_unicode(std::string_view text);

// True for a character of the Arabic block U+0600..U+06FF.
inline bool is_arabic_block(char32_t c) { return c >= 0x0600 && c <= 0x06FF; }
// True when some character of the text is in the Arabic block.
bool contains_arabic_block(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
// values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes read as UTF-8, each invalid sequence as U+FFFD (a valid text is
// returned as it is).
std::string utf8_lossy(std::string_view bytes);

// ---- ASCII protocol texts ---------------------------------------------------
// Schemes, header names, tokens and hex digits compare in ASCII only.

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The text with A-Z made a-z.
std::string ascii_lower(std::string_view text);
// Equal when A-Z and a-z are taken as the same.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// The value of a hex digit, or -1 when c is none.
int hex_digit_value(char32_t c);

// Every "%" followed by two hex digits becomes the byte they give; with
// `plus_is_space` (form encoding) every "+" becomes a space. Anything else,
// a lone "%" included, is kept. The result is bytes, not always UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// ---- Character and word maps ----------------------------------------------

// One character to a text (the letter tables of the exports and the keyboard layout).
using CharMap = std::unordered_map<char32_t, std::string>;
// One word to a word, compared byte for byte.
using WordMap = std::unordered_map<std::string, std::string>;

struct CharMapEntry {
  char32_t from;
  std::string_view to;
};
// A map holding every pair of a fixed list (a later pair with the same key wins).
CharMap char_map_from_array(std::span<const CharMapEntry> entries);

// ---- Splits ----------------------------------------------------------------

// The segments between separators, empty segments dropped; not trimmed.
std::vector<std::string> split_nonempty(std::string_view text, char sep);
// The segments between separators, each trimmed; empty ones dropped.
std::vector<std::string> split_trim_nonempty(std::string_view text, char sep);
// The maximal runs of characters that are not white space.
std::vector<std::string> split_whitespace_owned(std::string_view text);

// ---- Prefixes and filters --------------------------------------------------

// The longest prefix made only of ASCII digits, '.' and white space.
std::string leading_number_text(std::string_view text);
// The first `limit` characters that are ASCII letters, digits, '_' or '-';
// others are skipped without counting.
std::string sanitize_upload_id(std::string_view text, std::size_t limit);
// Only the ASCII digits 0-9.
std::string digits_only(std::string_view text);
// Only the ASCII letters and digits.
std::string alnum_only(std::string_view text);
// Without U+0000..U+001F and U+007F (U+0080..U+009F are kept).
std::string remove_control_chars(std::string_view text);
// Without TAB, LF and CR (VT and FF are kept).
std::string strip_tab_cr_lf(std::string_view text);
// Without any character of U+0600..U+06FF.
std::string strip_arabic_block(std::string_view text);
// Without any character of U+064B..U+0670 (vowel marks, shadda, sukun,
// Arabic-Indic digits, superscript alef).
std::string strip_arabic_marks(std::string_view text);

// ---- Transliteration -------------------------------------------------------

// Each character replaced by its text in the map, or kept when it has none.
std::string transliterate(std::string_view text, const CharMap& map);

}  // namespace kestov
