/*
 * Turns a product name into its Arabic or English search form by passing one string through a
 * fixed chain of replacements, each working on the result of the one before. The order matters,
 * since some steps look at neighbouring characters or expect lower case that an earlier step has
 * to provide. Both chains end alike: unwanted characters become spaces, runs of spaces shrink to
 * one, and the ends are trimmed.
 */
#include "core/codes/name_normalize.h"

#include "core/util/arabic.h"
#include "core/util/regex.h"
#include "core/util/text.h"

namespace kestov {

namespace {

const Regex& ARABIC_MARKS_PATTERN() {
  // Extended Arabic-Indic digits (U+06F0..U+06F9) lie just past the last range and so stay, while
  // U+0660..U+0669 fall inside the first and are removed.
  static const Regex re("[\\x{064B}-\\x{0670}\\x{065F}\\x{06D6}-\\x{06ED}]");
  return re;
}
const Regex& WORD_CHAR_PATTERN() {
  static const Regex re("^[\\p{L}\\p{N}_]$");
  return re;
}
const Regex& NON_WORD_PATTERN() {
  static const Regex re("[^\\p{L}\\p{N}_\\s]");
  return re;
}
const Regex& NON_ASCII_WORD_PATTERN() {
  static const Regex re("[^a-z0-9\\s]");
  return re;
}
const Regex& WHITESPACE_RUN_PATTERN() {
  static const Regex re("\\s+");
  return re;
}
const Regex& OCR_IO_PERCENT_AFTER_WORD_PATTERN() {
  // The letters are matched greedily and then give "io" back, so "Povidoneio %" captures
  // "Povidone". At least one letter must come before "io"; a separate "io%" is left to the next
  // pattern.
  static const Regex re("(?i)([a-zA-Z]+)io\\s*%");
  return re;
}
const Regex& OCR_IO_PERCENT_PATTERN() {
  static const Regex re("(?i)\\bio\\s*%");
  return re;
}
const Regex& OCR_MU_BETWEEN_NUMBERS_PATTERN() {
  static const Regex re("(?i)([0-9]+)\\s*mu([0-9]+)");
  return re;
}
const Regex& OCR_MU_PATTERN() {
  // The word boundary leaves "mu" alone when a digit is joined to it, as in "120 mu60", which the
  // pattern above handles.
  static const Regex re("(?i)([0-9]+)\\s*mu\\b");
  return re;
}
const Regex& OCR_SOLUTION_PATTERN() {
  static const Regex re("(?i)solutlon");
  return re;
}
const Regex& OCR_SACHETS_PATTERN() {
  static const Regex re("(?i)sachi\\b");
  return re;
}

constexpr char32_t TEH_MARBUTA = U'\u0629';
constexpr char32_t HEH = U'\u0647';
constexpr char32_t TATWEEL = U'\u0640';

// A teh marbuta stays only when a word character follows it; at the end of a
// word it is written as heh, the way the name is usually typed.
std::string fold_final_teh_marbuta(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    if (c == TEH_MARBUTA) {
      // Stays false when nothing follows, so a teh marbuta at the end of the text becomes heh.
      bool keep = false;
      if (pos < text.size()) {
        // Looks ahead with a copy, so that pos stays put and the next character still gets its own
        // turn in the loop.
        size_t next_end = pos;
        next_code_point(text, next_end);
        keep = WORD_CHAR_PATTERN().is_match(text.substr(pos, next_end - pos));
      }
      append_utf8(out, keep ? TEH_MARBUTA : HEH);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string without_char(std::string_view text, char32_t drop) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    if (c != drop) append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string normalize_name_ar(std::string_view text) {
  if (text.empty()) return "";
  std::string s = to_lower_unicode(trim_ws(text));
  // Marks and tatweel have to go before the teh marbuta step: a digit or tatweel after the letter
  // would count as a word character and keep it from becoming heh.
  s = ARABIC_MARKS_PATTERN().replace_all(s, "");
  s = without_char(s, TATWEEL);
  s = fold_alef_ya(s);
  s = fold_final_teh_marbuta(s);
  s = fold_hamza_carriers(s);
  s = NON_WORD_PATTERN().replace_all(s, " ");
  s = WHITESPACE_RUN_PATTERN().replace_all(s, " ");
  // Trimmed again because punctuation at either end has become a space by now.
  return std::string(trim_ws(s));
}

std::string normalize_name_en(std::string_view text) {
  if (text.empty()) return "";
  // Invalid bytes become U+FFFD first, so that no pattern refuses the text.
  std::string s(trim_ws(utf8_lossy(text)));
  // The repairs run before lower-casing: the patterns ignore case and the
  // captured letters keep theirs until the lower-casing below.
  s = OCR_IO_PERCENT_AFTER_WORD_PATTERN().replace_all(s, "${1} 10%");
  s = OCR_IO_PERCENT_PATTERN().replace_all(s, "10%");
  // The slash keeps the two numbers apart: "120 mu60" becomes "120ml/60", and the later clean-up
  // turns that into "120ml 60".
  s = OCR_MU_BETWEEN_NUMBERS_PATTERN().replace_all(s, "${1}ml/${2}");
  s = OCR_MU_PATTERN().replace_all(s, "${1}ml");
  s = OCR_SOLUTION_PATTERN().replace_all(s, "solution");
  s = OCR_SACHETS_PATTERN().replace_all(s, "sachets");
  // Must come before the next step, whose class knows only a-z and would blank out capitals:
  // "500MG" would shrink to "500".
  s = to_lower_unicode(s);
  s = NON_ASCII_WORD_PATTERN().replace_all(s, " ");
  s = WHITESPACE_RUN_PATTERN().replace_all(s, " ");
  return std::string(trim_ws(s));
}

}  // namespace kestov
