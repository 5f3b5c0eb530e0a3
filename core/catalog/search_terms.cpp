/*
 * Turns typed search text and a mode word into an SQL condition with its bound values, ranking
 * values and full-text terms. search_term_conditions first prepares the cleaned and normalized
 * forms of the text, then one of three forms writes the conditions: one word followed by a space,
 * several words, or anything else. The Builder objects share one parameter vector, so conditions
 * must be added in the order in which they will stand in the SQL. Several words are joined by AND,
 * the rest by OR.
 */
#include "core/catalog/search_terms.h"

#include <algorithm>

#include "core/codes/clean_code.h"
#include "core/codes/keyboard_layout.h"
#include "core/codes/name_normalize.h"
#include "core/util/ids_clock.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr std::string_view CODE_WORD = "(p.code = ? OR p.code LIKE ?)";
constexpr std::string_view BARCODE_OR_GTIN = "(p.barcode = ? OR p.gtin = ?)";
// EXISTS keeps a card to one result row however many of its extra barcodes match, which a join
// would not. The cleaned code is bound three times, once for each placeholder.
constexpr std::string_view BARCODE_GTIN_OR_EXTRA =
    "(p.barcode = ? OR p.gtin = ? OR EXISTS (SELECT 1 FROM product_barcodes pb WHERE pb.product_code = p.code AND "
    "(pb.barcode = ?)))";
constexpr std::string_view EXTRA_BARCODE_LIKE =
    "EXISTS (SELECT 1 FROM product_barcodes pb WHERE pb.product_code = p.code AND (pb.barcode = ? OR pb.barcode LIKE ?))";

// The columns of the text decoded from the Arabic keyboard layout.
constexpr std::string_view DECODED_COLUMNS[] = {"p.name_en", "p.normalized_name_en", "p.scientific_name"};

std::string starts(std::string_view v) { return std::string(v) + "%"; }
// Built by appending: g++ 12 takes "literal" + string for an overlapping copy (-Wrestrict).
std::string within(std::string_view v) { return std::string("%").append(v).append("%"); }
// The space before the wildcard makes this a whole-word test: "pan %" finds "pan extra" but not
// "panadol".
std::string word_then_space(std::string_view v) { return std::string(v) + " %"; }
std::string between_spaces(std::string_view v) { return "% " + std::string(v) + " %"; }
std::string after_space(std::string_view v) { return "% " + std::string(v); }
std::string then_hyphen(std::string_view v) { return std::string(v) + "-%"; }
std::string then_slash(std::string_view v) { return std::string(v) + "/%"; }

// True for an empty text as well, so callers test the length or emptiness first.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool long_digit_code(std::string_view s) { return s.size() >= 4 && all_digits(s); }

// From this many digits a term is a code or GTIN rather than a part of one.
constexpr std::size_t LONG_CODE_DIGITS = 8;

// True when every condition of a single digit term is a test of a form that
// the pre-filter is offered whole: then each card the conditions match holds
// one of the offered terms in its search row, and any part of those terms
// finds it too.
bool tail_suffices(const std::string& term, const std::vector<std::string>& offered) {
  if (term.size() < LONG_CODE_DIGITS || !all_digits(term)) return false;
  // all_of is true for an empty list, hence the separate test. In contains mode "00000012" also
  // offers the stripped "12", which is under three characters, so the answer is false.
  return !offered.empty() && std::all_of(offered.begin(), offered.end(), [](const std::string& t) {
    return t.size() >= 3 && all_digits(t);
  });
}

// "(c = ? OR c LIKE ? ...)": one equality and `likes` LIKE tests of one column.
std::string equal_or_likes(std::string_view column, int likes) {
  // With likes = 2 and p.name_en this gives "(p.name_en = ? OR p.name_en LIKE ? OR p.name_en LIKE
  // ?)". The caller binds likes + 1 values, the plain one first.
  std::string out = std::string("(").append(column).append(" = ?");
  for (int i = 0; i < likes; ++i) out += " OR " + std::string(column) + " LIKE ?";
  return out + ")";
}

// Collects conditions and their values side by side.
class Builder {
 public:
  explicit Builder(std::vector<SqlValue>& params) : params_(params) {}

  // The values go to the shared vector at once, so they must follow the order of the question
  // marks in the condition, and a nested group has to be filled and placed before its parent gets
  // another condition.
  void add(std::string condition, std::initializer_list<std::string> values) {
    items_.push_back(std::move(condition));
    for (const auto& v : values) params_.push_back(v);
  }
  // The items joined by " OR " inside one pair of parentheses.
  std::string group() const {
    std::string out = "(";
    for (std::size_t i = 0; i < items_.size(); ++i) out += (i ? " OR " : "") + items_[i];
    return out + ")";
  }
  std::vector<std::string>& items() { return items_; }

 private:
  std::vector<SqlValue>& params_;
  std::vector<std::string> items_;
};

// A column equal to the word, or holding it as a whole word.
void add_whole_word(Builder& b, std::string_view column, std::string_view v, bool contains) {
  if (contains) {
    b.add(equal_or_likes(column, 4),
          {std::string(v), word_then_space(v), between_spaces(v), after_space(v), then_hyphen(v)});
  } else {
    b.add(equal_or_likes(column, 3), {std::string(v), word_then_space(v), then_hyphen(v), then_slash(v)});
  }
}

// The decoded keyboard-layout text, as a whole word of the English columns.
void add_decoded_word(Builder& b, std::string_view column, std::string_view d, bool contains) {
  if (contains) {
    b.add(equal_or_likes(column, 3), {std::string(d), word_then_space(d), between_spaces(d), after_space(d)});
  } else {
    b.add(equal_or_likes(column, 2), {std::string(d), word_then_space(d), then_hyphen(d)});
  }
}

// The last word of a term that ends with a space: a whole word anywhere.
void add_last_word(Builder& b, std::string_view column, std::string_view v) {
  std::string c(column);
  // The equality stands last here, unlike in add_whole_word, so the plain word is also the last
  // value.
  b.add("(" + c + " LIKE ? OR " + c + " LIKE ? OR " + c + " LIKE ? OR " + c + " = ?)",
        {between_spaces(v), after_space(v), word_then_space(v), std::string(v)});
}

// Code, barcode and GTIN tests of one cleaned code (the single-term form).
void add_code_matches(Builder& b, std::vector<std::string>& fts, const std::string& c, const std::string& pc) {
  b.add("p.barcode = ?", {c});
  b.add("p.barcode LIKE ?", {pc});
  b.add("p.gtin = ?", {c});
  b.add("p.gtin LIKE ?", {pc});
  if (long_digit_code(c)) b.add(std::string(EXTRA_BARCODE_LIKE), {c, pc});
  fts.push_back(c);
}

// The forms of one term, worked out once and read by whichever condition writer is chosen. code,
// ar and en can be empty.
struct Prepared {
  std::string raw;  // the term without leading white space
  std::string t;    // raw trimmed
  bool trailing_space = false;
  bool contains = false;
  std::vector<std::string> words;
  std::string code, ar, en;

  std::string mode_pattern(std::string_view v) const { return contains ? within(v) : starts(v); }
};

void whole_word_form(const Prepared& in, Builder& list, std::vector<SqlValue>& params, std::vector<std::string>& fts) {
  const std::string& w = in.t;
  // Repeats are dropped from the conditions but kept for the full-text terms: "Pan " gives
  // all_variants Pan, pan, pan and variants Pan, pan, so the nine columns are tested twice rather
  // than three times.
  std::vector<std::string> all_variants{w};
  if (!in.en.empty() && in.en != w) all_variants.push_back(in.en);
  if (!in.ar.empty() && in.ar != w) all_variants.push_back(in.ar);
  std::vector<std::string> variants;
  for (const auto& v : all_variants)
    if (std::find(variants.begin(), variants.end(), v) == variants.end()) variants.push_back(v);

  Builder group(params);
  for (const auto& v : variants)
    for (std::string_view column : WORD_SEARCH_COLUMNS) add_whole_word(group, column, v, in.contains);
  group.add(std::string(CODE_WORD), {w, word_then_space(w)});
  fts.insert(fts.end(), all_variants.begin(), all_variants.end());
  if (!in.code.empty()) {
    if (long_digit_code(in.code)) {
      group.add(std::string(BARCODE_GTIN_OR_EXTRA), {in.code, in.code, in.code});
    } else {
      group.add(std::string(BARCODE_OR_GTIN), {in.code, in.code});
    }
    fts.push_back(in.code);
  }
  list.items().push_back(group.group());

  std::string decoded = decode_arabic_keyboard_layout(in.raw);
  // Compared with raw, so text that decoding leaves as it is adds no second group. That group
  // comes after the first in list, as its values do in params.
  if (decoded != in.raw) {
    std::string d(trim_ws(decoded));
    if (!d.empty()) {
      Builder dgroup(params);
      for (std::string_view column : DECODED_COLUMNS) add_decoded_word(dgroup, column, d, in.contains);
      list.items().push_back(dgroup.group());
      fts.push_back(d);
    }
  }
}

void single_term_form(const Prepared& in, Builder& list, std::vector<std::string>& fts) {
  const std::string& t = in.t;
  const std::string pt = in.mode_pattern(t);
  // An empty normalized form falls back to the typed pattern; built from an empty text, the
  // pattern would be a bare wildcard and match every non-null name.
  const std::string pa = in.ar.empty() ? pt : in.mode_pattern(in.ar);
  const std::string pe = in.en.empty() ? pt : in.mode_pattern(in.en);
  list.add("p.name_ar LIKE ?", {pt});
  list.add("p.name LIKE ?", {pt});
  list.add("p.normalized_name_ar LIKE ?", {pa});
  list.add("p.normalized_name LIKE ?", {pa});
  list.add("p.name_en LIKE ?", {pe});
  list.add("p.normalized_name_en LIKE ?", {pe});
  list.add("p.scientific_name LIKE ?", {pt});
  list.add("p.company LIKE ?", {pt});
  list.add("p.category LIKE ?", {pt});
  fts.push_back(t);
  fts.push_back(in.ar.empty() ? t : in.ar);
  fts.push_back(in.en.empty() ? t : in.en);
  list.add("p.code = ?", {t});
  list.add("p.code LIKE ?", {pt});

  const std::string& code = in.code;
  if (!code.empty()) {
    const std::string pc = in.mode_pattern(code);
    if (code != t) {
      list.add("p.code = ?", {code});
      list.add("p.code LIKE ?", {pc});
    }
    add_code_matches(list, fts, code, pc);
    if (all_digits(code)) {
      // "123" is also looked up as "0000000123", so a short number finds a code stored with ten
      // digits. When padding changes nothing, the pair would repeat the one above and is left out.
      std::string p10 = pad_start(code, 10, U'0');
      if (p10 != code) {
        list.add("p.code = ?", {p10});
        list.add("p.code LIKE ?", {in.mode_pattern(p10)});
        fts.push_back(p10);
      }
      // Start mode skips this. In contains mode "00123" also tries "123" and "%123%", which can
      // find codes stored without the zeros.
      if (in.contains) {
        std::string z = strip_leading_zeros(code);
        if (z != code) {
          list.add("p.code = ?", {z});
          list.add("p.code LIKE ?", {within(z)});
          fts.push_back(z);
        }
      }
    }
  }

  std::string d(trim_ws(decode_arabic_keyboard_layout(t)));
  if (!d.empty() && to_lower_unicode(d) != to_lower_unicode(t)) {
    const std::string pd = in.mode_pattern(d);
    list.add("p.name_en LIKE ?", {pd});
    list.add("p.normalized_name_en LIKE ?", {pd});
    if (in.contains) list.add("p.scientific_name LIKE ?", {pd});
    fts.push_back(d);
    std::string c2 = clean_code(d);
    if (!c2.empty()) {
      const std::string pc2 = in.mode_pattern(c2);
      list.add("p.code = ?", {c2});
      list.add("p.code LIKE ?", {pc2});
      add_code_matches(list, fts, c2, pc2);
    }
  }
}

// Each word gives one parenthesized group, and the caller joins the groups with AND, so every word
// must match, though each may do so in a different column. Only the first word is also tested
// against the product code.
void several_words_form(const Prepared& in, Builder& list, std::vector<SqlValue>& params,
                        std::vector<std::string>& fts) {
  const auto& words = in.words;
  Builder first(params);
  for (std::string_view column : WORD_SEARCH_COLUMNS) add_whole_word(first, column, words[0], in.contains);
  first.add(std::string(CODE_WORD), {words[0], word_then_space(words[0])});
  list.items().push_back(first.group());

  for (std::size_t i = 1; i < words.size(); ++i) {
    // A space after the last word marks it as finished: "abc xyz " needs xyz as a whole word,
    // while "abc xyz" accepts it inside a longer one.
    const bool whole = i + 1 == words.size() && in.trailing_space;
    Builder group(params);
    for (std::string_view column : WORD_SEARCH_COLUMNS) {
      if (whole) {
        add_last_word(group, column, words[i]);
      } else {
        group.add(std::string(column) + " LIKE ?", {within(words[i])});
      }
    }
    list.items().push_back(group.group());
  }

  // Since a card has to match every word, one word is enough for the pre-filter. The strict
  // comparison keeps the first of equally long words, so "abc xyz" gives abc.
  std::size_t longest = 0;
  for (std::size_t i = 1; i < words.size(); ++i)
    if (char_count(words[i]) > char_count(words[longest])) longest = i;
  fts.push_back(words[longest]);
}

}  // namespace

bool parse_flag(std::string_view text) {
  std::string lower = to_lower_unicode(text);
  return lower == "1" || lower == "all" || lower == "true" || lower == "contains" || lower == "generalized";
}

SearchConditions search_term_conditions(std::string_view term, std::string_view mode) {
  Prepared in;
  in.raw = std::string(trim_start_whitespace(term));
  // Read from raw because t has lost its trailing space. A term of blanks is empty by now and so
  // has none; a tab at the end does not count.
  in.trailing_space = !in.raw.empty() && in.raw.back() == ' ';
  in.t = std::string(trim_ws(in.raw));
  in.contains = parse_flag(mode);
  in.words = split_whitespace_owned(in.t);
  in.code = clean_code(in.t);
  in.ar = normalize_name_ar(in.t);
  in.en = normalize_name_en(in.t);

  SearchConditions out;
  Builder list(out.params);
  const std::size_t n = in.words.size();
  if (in.trailing_space && n == 1) {
    whole_word_form(in, list, out.params, out.fts_terms);
  } else if (n >= 2) {
    several_words_form(in, list, out.params, out.fts_terms);
  } else {
    single_term_form(in, list, out.fts_terms);
  }

  const char* joiner = n >= 2 ? " AND " : " OR ";
  for (std::size_t i = 0; i < list.items().size(); ++i) out.sql += (i ? joiner : "") + list.items()[i];

  // A term without a code part must not let "%" rank every code as a prefix match.
  const SqlValue code = in.code.empty() ? SqlValue(SqlNull{}) : SqlValue(in.code);
  const SqlValue code_prefix = in.code.empty() ? SqlValue(SqlNull{}) : SqlValue(starts(in.code));
  // The patterns stay prefix patterns in contains mode too: "00123" is matched with "%00123%" but
  // ranked with "00123%".
  out.rank_params = {code,          code_prefix,
                     starts(in.t),  starts(in.en.empty() ? in.t : in.en),
                     starts(in.t),  code,
                     code,          code_prefix,
                     code_prefix};

  // A row matched through a wildcard need not hold the typed text, so filtering by that text could
  // drop real matches. Clearing comes before tail_suffices, which answers false for an empty list.
  if (in.t.find_first_of("%_") != std::string::npos) out.fts_terms.clear();
  out.code_tail_suffices = n == 1 && !in.trailing_space && tail_suffices(in.t, out.fts_terms);
  return out;
}

}  // namespace kestov
