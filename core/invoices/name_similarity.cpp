/*
 * Scores two product names by reducing each to tokens, a key word, strengths and a pack count,
 * then adding and subtracting points for what agrees. normalize_product_name builds these
 * features, and name_similarity runs it on both names before comparing them. The key words act as
 * a gate: if they are unrelated, nothing else is looked at. The remaining parts adjust one running
 * score, and several treat a detail missing from the catalogue name more mildly than one that
 * contradicts the read name.
 */
#include "core/invoices/name_similarity.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "core/codes/clean_code.h"
#include "core/codes/invoice_patterns.h"
#include "core/codes/name_normalize.h"
#include "core/util/regex.h"
#include "core/util/text.h"

namespace kestov {

namespace {

// Words that never tell two names apart.
constexpr std::array<std::string_view, 32> NAME_STOP_WORDS = {
    "tab",   "tabs", "tablet",   "tablets", "cap",      "caps",   "capsule",  "capsules",
    "syrup", "susp", "suspension", "cream", "gel",      "oint",   "ointment", "drops",
    "drop",  "spray", "sol",     "solution", "lotion",  "inj",    "injection", "amp",
    "ampoule", "sachet", "sachets", "vial", "film",     "coated", "oral",     "s",
};

struct DosageForm {
  std::string_view word;
  std::string_view form;
};

// Words sharing a form count as the same dosage form, so "vial" agrees with "ampoule". This table
// and NAME_STOP_WORDS are separate: "film" is a stop word without a form, while "supp" has a form
// but still counts as a distinguishing word.
constexpr DosageForm DOSAGE_FORMS[] = {
    {"tab", "tab"},       {"tabs", "tab"},         {"tablet", "tab"},       {"tablets", "tab"},
    {"cap", "cap"},       {"caps", "cap"},         {"capsule", "cap"},      {"capsules", "cap"},
    {"syrup", "syrup"},   {"susp", "susp"},        {"suspension", "susp"},  {"cream", "cream"},
    {"gel", "gel"},       {"oint", "oint"},        {"ointment", "oint"},    {"drop", "drops"},
    {"drops", "drops"},   {"spray", "spray"},      {"sol", "sol"},          {"solution", "sol"},
    {"lotion", "lotion"}, {"inj", "inj"},          {"injection", "inj"},    {"amp", "inj"},
    {"ampoule", "inj"},   {"vial", "inj"},         {"sachet", "sachet"},    {"sachets", "sachet"},
    {"supp", "supp"},     {"suppository", "supp"}, {"ovule", "supp"},
};

bool is_stop_word(std::string_view w) {
  return std::find(NAME_STOP_WORDS.begin(), NAME_STOP_WORDS.end(), w) != NAME_STOP_WORDS.end();
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool has_ascii_lower_letter(std::string_view w) {
  return std::any_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool has_ascii_digit(std::string_view w) { return std::any_of(w.begin(), w.end(), is_ascii_digit); }

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// One of the two words is the beginning of the other.
bool prefix_related(std::string_view a, std::string_view b) {
  return starts_with(a, b) || starts_with(b, a);
}

// A decimal number that fills the whole text ("12", "0.5"); none otherwise.
std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  // The fixed format keeps exponents out: "1e3" is read up to the "e" and then refused because
  // text is left over.
  auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Group 1 holds the numbers and group 2 the unit they share, so "500/125" with "mg" gives "500mg"
// and "125mg". A part without a readable number adds nothing.
void add_strengths(const RegexMatch& m, std::set<std::string>& out) {
  std::string unit(m.group(2));
  if (unit == "gm") unit = "g";
  std::string_view numbers = m.group(1);
  size_t begin = 0;
  while (begin <= numbers.size()) {
    size_t slash = numbers.find('/', begin);
    size_t end = slash == std::string_view::npos ? numbers.size() : slash;
    std::string number = leading_number_text(numbers.substr(begin, end - begin));
    if (auto value = parse_decimal(trim_ws(number))) {
      out.insert(format_number(*value) + unit);
      // Lets "0.5 g" meet a catalogue name that says "500mg". The "gm" spelling has to be turned
      // into "g" before this test.
      if (unit == "g") out.insert(format_number(*value * 1000) + "mg");
    }
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
}

// The views point into DOSAGE_FORMS, not into the tokens, and repeated or equivalent words
// collapse into one form.
std::unordered_set<std::string_view> forms_of(const std::vector<std::string>& tokens) {
  std::unordered_set<std::string_view> forms;
  for (const std::string& t : tokens) {
    if (auto f = dosage_form_canonical(t)) forms.insert(*f);
  }
  return forms;
}

}  // namespace

std::optional<std::string_view> dosage_form_canonical(std::string_view word) {
  for (const DosageForm& d : DOSAGE_FORMS) {
    if (d.word == word) return d.form;
  }
  return std::nullopt;
}

ProductNameFeatures normalize_product_name(std::string_view whole_name) {
  ProductNameFeatures f;
  const std::string_view name = chars_prefix(whole_name, PRODUCT_NAME_MAX_CHARS);

  // Joins a number to its unit before the split. Left apart, "mg" would become a token of its own
  // and count as a distinguishing word.
  std::string joined = STRENGTH_UNIT_SPACE_PATTERN().replace_all(name, "${1}${2}");
  joined = SLASH_SPACING_PATTERN().replace_all(joined, "/");
  f.tokens = split_nonempty(normalize_name_en(joined), ' ');

  // Strengths and the pack count are read from this text rather than from the tokens, because
  // normalising splits at the decimal point: "0.5 g" becomes the tokens "0" and "5g", but its
  // strength must stay "0.5g".
  const std::string lower = SLASH_SPACING_PATTERN().replace_all(to_lower_unicode(name), "/");
  // A match attempt that fails in the engine (backtracking limit) ends the
  // walk: the strengths found before it are kept.
  for (const RegexMatch& m : STRENGTH_PATTERN().find_all(lower)) add_strengths(m, f.strengths);

  if (auto m = PACK_COUNT_PATTERN().find(lower)) {
    std::string_view digits = m->group(1);
    int64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number too large for 64 bits leaves the count absent, so the pack comparison is skipped
    // instead of using a wrong value.
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) f.pack_count = n;
  }

  for (const std::string& t : f.tokens) {
    // Tokens of digits alone are passed over, but a strength can become the key word: "500 / 125
    // MG" gives "125mg". A name without Latin letters gets none and scores 0.
    if (has_ascii_lower_letter(t)) {
      f.key_word = t;
      break;
    }
  }
  return f;
}

// The best case adds 50 for the key word, 30 for strengths, 10 for the pack count, 8 for the form
// and 20 for the other words, which makes 118. Penalties can take the result below zero, and it is
// returned unclamped.
int64_t name_similarity(std::string_view read_name, std::string_view catalog_name) {
  const ProductNameFeatures a = normalize_product_name(read_name);
  const ProductNameFeatures b = normalize_product_name(catalog_name);

  // 1. The key words decide whether the names can fit at all.
  if (a.key_word.empty() || b.key_word.empty()) return 0;
  int64_t score = 0;
  if (a.key_word == b.key_word) {
    score = 50;
  } else {
    const std::string& shorter = a.key_word.size() <= b.key_word.size() ? a.key_word : b.key_word;
    // "zent" against "zentrol" passes with 4 bytes, "zen" does not. A prefix starts from 25
    // instead of 50 but can still reach 93 if everything else agrees.
    if (!prefix_related(a.key_word, b.key_word) || shorter.size() < 4) return 0;
    score = 25;
  }

  // 2. Strengths of the read name found in the catalogue name.
  if (!a.strengths.empty()) {
    size_t common = 0;
    for (const std::string& s : a.strengths) common += b.strengths.count(s);
    // Extra strengths in the catalogue name cost nothing. Grams count as two entries, so "1 gm"
    // (1g and 1000mg) against "1000 mg" finds one of two and gets 15, not 30.
    if (common == a.strengths.size()) {
      score += 30;
    } else if (common > 0) {
      score += 15;
    } else if (!b.strengths.empty()) {
      // Applied when both names state strengths and none agree; a catalogue name that states none
      // is left at 0.
      score -= 40;
    }
  }

  // 3. Pack counts.
  if (a.pack_count && b.pack_count) score += *a.pack_count == *b.pack_count ? 10 : -10;

  // 4. Dosage forms.
  const auto forms_a = forms_of(a.tokens);
  if (!forms_a.empty()) {
    const auto forms_b = forms_of(b.tokens);
    bool shared = std::any_of(forms_a.begin(), forms_a.end(),
                              [&](std::string_view f) { return forms_b.count(f) > 0; });
    if (shared) {
      score += 8;
    } else if (!forms_b.empty()) {
      // As with strengths, a catalogue name that gives no form is not penalised, only one that
      // gives a different form.
      score -= 15;
    }
  }

  // 5. How many distinguishing words of the read name the catalogue name has.
  const std::unordered_set<std::string_view> tokens_b(b.tokens.begin(), b.tokens.end());
  std::vector<std::string_view> distinguishing;
  for (const std::string& t : a.tokens) {
    // Tokens starting with a digit are left to the strength and pack parts, while "b12" stays in.
    // Reading t[0] relies on tokens never being empty.
    if (t == a.key_word || is_ascii_digit(t[0]) || is_stop_word(t)) continue;
    distinguishing.push_back(t);
  }
  if (distinguishing.empty()) {
    // A fixed bonus when there is nothing to compare, which also keeps the division below from
    // dividing by zero.
    score += 10;
  } else {
    size_t shared = 0;
    for (std::string_view t : distinguishing) {
      bool found = tokens_b.count(t) > 0 ||
                   std::any_of(tokens_b.begin(), tokens_b.end(), [&](std::string_view u) {
                     // The minimum of 3 bytes applies to the catalogue word alone: a read "e"
                     // matches "extra", but a catalogue "ex" does not match a read "extra".
                     return u.size() >= 3 && prefix_related(u, t);
                   });
      if (found) ++shared;
    }
    // Up to 20 points by share, rounded half up: one word of three gives 6.67 and so 7. Repeated
    // words count each time on both sides of the share.
    score += static_cast<int64_t>(
        std::floor(static_cast<double>(shared) * 20.0 / static_cast<double>(distinguishing.size()) + 0.5));
  }

  // 6. Words of the catalogue name that the read name lacks.
  const std::unordered_set<std::string_view> tokens_a(a.tokens.begin(), a.tokens.end());
  int64_t unmatched = 0;
  for (const std::string& u : b.tokens) {
    // Wider than the filter in part 5: a digit anywhere excludes the word, so a "b12" found only
    // in the catalogue name costs nothing.
    if (u == b.key_word || has_ascii_digit(u) || is_stop_word(u) || u.size() == 1) continue;
    bool matched = tokens_a.count(u) > 0 ||
                   std::any_of(tokens_a.begin(), tokens_a.end(),
                               [&](std::string_view t) { return prefix_related(t, u); });
    if (!matched) ++unmatched;
  }
  // Three unmatched words reach the limit, so four cost 12 rather than 16 and a long catalogue
  // name is not ruled out by its length.
  score -= std::min<int64_t>(4 * unmatched, 12);

  return score;
}

}  // namespace kestov
