/*
 * Provides UTF-8 decoding and encoding, white-space trimming, case mapping, splitting and
 * character filters. Nearly everything that looks at whole characters steps through
 * next_code_point, so malformed bytes are read the same way throughout. Functions that search only
 * for ASCII work on bytes directly, which is sound because UTF-8 never uses bytes below 0x80
 * inside a longer character. Trims and prefixes return views into their argument, which must
 * outlive them; the other text results are owned copies.
 */
#include "core/util/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>


namespace kestov {

// ---- Unicode primitives ----------------------------------------------------

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // Allowed range of the second byte; it excludes overlong forms, surrogates
  // and values above U+10FFFF.
  unsigned char lo = 0x80;
  // The narrowed range applies to the second byte alone; the loop resets it to 80..BF after that
  // byte.
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, or a lead byte that can start no valid character, is consumed
    // alone.
    ++pos;
    return REPLACEMENT_CHAR;
  }
  std::size_t i = pos + 1;
  for (int k = 1; k < len; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      return REPLACEMENT_CHAR;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < lo || b > hi) {
      // The offending byte is not consumed, as it may start the next character. E2 82 41 gives one
      // replacement for the first two bytes and then 'A'; E0 80 gives two replacements, one for
      // each byte.
      pos = i;
      return REPLACEMENT_CHAR;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  // Each character takes at least one byte, so the byte count is enough room for all of them.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; replacing them first keeps the output
  // valid.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT_CHAR;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+0645 shows the split: 0x645 >> 6 is 0x19, giving D9, and the low six bits are 5, giving
    // 85.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
  return n;
}

// Cuts only between decoded characters, so a valid character is never split. A malformed sequence
// counts as one, and an `n` beyond the end returns the whole text.
std::string_view chars_prefix(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < n; ++count) next_code_point(text, pos);
  return text.substr(0, pos);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_start_whitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

// Scans from the front because the decoder only goes forward. For "a b  ", `end` becomes 1 after a
// and 3 after b, then stays; a text of white space alone leaves it at 0.
std::string_view trim_end_whitespace(std::string_view text) {
  std::size_t end = 0;  // byte after the last character that is not white space
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_white_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_ws(std::string_view text) {
  return trim_end_whitespace(trim_start_whitespace(text));
}

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

enum class CaseMap { kUpper, kLower };

// One non-ASCII byte sends the whole text through ICU. Full mappings can change the length (a
// sharp s upper-cases to SS), so callers must not carry offsets over. The root locale keeps the
// result independent of the machine's language settings.
std::string map_case(std::string_view text, CaseMap which) {
  // ASCII maps the same under the root locale's full mappings; skip ICU for it.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (which == CaseMap::kUpper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (which == CaseMap::kLower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Decode ourselves so that invalid bytes become U+FFFD exactly as elsewhere.
  const std::u32string chars = utf8_decode(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF32(
      reinterpret_cast<const UChar32*>(chars.data()), static_cast<int32_t>(chars.size()));
  if (which == CaseMap::kUpper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Copies the characters of `text` for which keep(c) holds, re-encoded.
template <class Keep>
std::string filter_chars(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    // A malformed sequence reaches `keep` as the replacement character; if kept, it is written as
    // a valid character in place of the raw bytes.
    if (keep(c)) append_utf8(out, c);
  }
  return out;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char32_t c) {
  return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string to_upper_unicode(std::string_view text) { return map_case(text, CaseMap::kUpper); }
std::string to_lower_unicode(std::string_view text) { return map_case(text, CaseMap::kLower); }

// Uses the same lead and second-byte ranges as next_code_point. The two must change together,
// because utf8_lossy returns its input unchanged when this says yes.
bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) { ++i; continue; }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else return false;
    // Has to come before the reads below, which would otherwise run past the end on a character
    // cut short.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return utf8_encode(utf8_decode(bytes));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  // The size test comes first so that the prefix is compared with a piece of its own length. An
  // empty prefix matches every text.
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Malformed escapes are copied as they stand: "%zz" and a final "%4" come out unchanged. The
// result is raw bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(static_cast<unsigned char>(text[i + 1]));
      const int lo = hex_digit_value(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 x 16 + 1 = 65, the letter A. Skipping the plus rule below matters: "%2B"
        // stays a plus sign even when plus_is_space is set.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

bool contains_arabic_block(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_arabic_block(next_code_point(text, pos))) return true;
  }
  return false;
}

// ---- Character and word maps ----------------------------------------------

CharMap char_map_from_array(std::span<const CharMapEntry> entries) {
  CharMap map;
  map.reserve(entries.size());
  // When two entries share a `from`, the later one wins.
  for (const CharMapEntry& e : entries) map.insert_or_assign(e.from, std::string(e.to));
  return map;
}

// ---- Splits ----------------------------------------------------------------

std::vector<std::string> split_nonempty(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` lets a text that ends in `sep` take one more pass with an empty piece, which is dropped.
  // After the last piece `start` is size + 1, and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> split_trim_nonempty(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    // Trimming comes before the emptiness test, so a piece of white space alone is dropped too.
    const std::string_view piece = trim_ws(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> split_whitespace_owned(std::string_view text) {
  std::vector<std::string> out;
  // npos means that no word is open; otherwise this is the byte where the current word began.
  std::size_t word_start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const bool space = is_white_space(next_code_point(text, pos));
    if (space && word_start != std::string_view::npos) {
      // `at` is where the white-space character starts, so the word ends before it even when that
      // character is several bytes long.
      out.emplace_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) out.emplace_back(text.substr(word_start));
  return out;
}

// ---- Prefixes and filters --------------------------------------------------

std::string leading_number_text(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if (!is_ascii_digit(c) && c != '.' && !is_white_space(c)) break;
    end = pos;
  }
  return std::string(text.substr(0, end));
}

std::string sanitize_upload_id(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    // The limit counts kept characters, not those read: "a/b-c" with a limit of 3 gives "ab-".
    if (out.size() >= limit) break;
    if (is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') out.push_back(c);
  }
  return out;
}

// Only ASCII digits are kept; digits of other scripts are dropped, as all their bytes are 0x80 or
// above.
std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::string alnum_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_ascii_alnum(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// Tabs and line breaks go as well, since they lie below 0x20. Controls from U+0080 to U+009F stay.
std::string remove_control_chars(std::string_view text) {
  return filter_chars(text, [](char32_t c) { return c >= 0x20 && c != 0x7F; });
}

std::string strip_tab_cr_lf(std::string_view text) {
  return filter_chars(text, [](char32_t c) { return c != '\t' && c != '\r' && c != '\n'; });
}

std::string strip_arabic_block(std::string_view text) {
  return filter_chars(text, [](char32_t c) { return !is_arabic_block(c); });
}

std::string strip_arabic_marks(std::string_view text) {
  return filter_chars(text, [](char32_t c) { return c < 0x064B || c > 0x0670; });
}

// ---- Transliteration -------------------------------------------------------

std::string transliterate(std::string_view text, const CharMap& map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    const auto it = map.find(c);
    if (it != map.end()) {
      // The replacement may be empty, which deletes the character, or longer than one character.
      // It is not looked up again, so mappings do not chain.
      out += it->second;
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace kestov
