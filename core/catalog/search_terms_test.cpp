/*
 * Checks the SQL text, bound values, ranking values and full-text terms that
 * search_term_conditions returns, and the words parse_flag accepts. A table of golden cases
 * compares the whole output for chosen terms, with small helpers building the long expected texts
 * and value lists. Other tests check one value for each placeholder over many terms, and single
 * rules for Arabic words, keyboard-layout text and a trailing space. The conditions are compared
 * as text and not run, so no database is needed.
 */
#include "core/catalog/search_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestov {
namespace {

// A bound value as test text: NULL as "<null>".
std::string text_of(const SqlValue& v) {
  if (std::holds_alternative<SqlNull>(v)) return "<null>";
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return "<not text>";
}

std::vector<std::string> texts(const std::vector<SqlValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(text_of(v));
  return out;
}

// The same template for each of the nine word columns, "{c}" standing for the
// column, joined by " OR ".
std::string each_column(const std::string& templ) {
  // Spelled out rather than taken from WORD_SEARCH_COLUMNS, so that a change to the order or the
  // names in the header makes the golden cases fail.
  const char* columns[] = {"p.name_en", "p.normalized_name_en", "p.name_ar", "p.normalized_name_ar", "p.name",
                           "p.normalized_name", "p.scientific_name", "p.company", "p.category"};
  std::string out;
  for (const char* c : columns) {
    std::string one = templ;
    for (auto at = one.find("{c}"); at != std::string::npos; at = one.find("{c}")) one.replace(at, 3, c);
    out += (out.empty() ? "" : " OR ") + one;
  }
  return out;
}

// Mirrors the order in which the values are bound: all values of one column, then those of the
// next, so a block of four repeated nine times gives 36 values.
std::vector<std::string> repeat(std::vector<std::string> block, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), block.begin(), block.end());
  return out;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The nine LIKE tests of the single-term form, in their order.
const std::string NINE_LIKES =
    "p.name_ar LIKE ? OR p.name LIKE ? OR p.normalized_name_ar LIKE ? OR p.normalized_name LIKE ? OR "
    "p.name_en LIKE ? OR p.normalized_name_en LIKE ? OR p.scientific_name LIKE ? OR p.company LIKE ? OR "
    "p.category LIKE ?";
// Four values for each column: for pan they are "pan", "pan %", "pan-%" and "pan/%", in this
// order.
const std::string WHOLE_START = "({c} = ? OR {c} LIKE ? OR {c} LIKE ? OR {c} LIKE ?)";
// Five values for each column: for pan they are "pan", "pan %", "% pan %", "% pan" and "pan-%".
const std::string WHOLE_CONTAINS = "({c} = ? OR {c} LIKE ? OR {c} LIKE ? OR {c} LIKE ? OR {c} LIKE ?)";

struct Golden {
  const char* what;
  std::string term;
  std::string mode;
  std::string sql;
  std::vector<std::string> params;
  std::vector<std::string> rank;
  std::vector<std::string> fts;
};

// The comparison is exact, so reordering conditions breaks a case even when the query would find
// the same cards. An intended change to the SQL needs its values moved in step here.
TEST(SearchTermConditions, GoldenConditionsAndValues) {
  // Ranking values of a term with no words and no code: the six code positions are NULL and the
  // three name positions get the bare prefix pattern.
  const std::vector<std::string> no_code_rank_empty = {"<null>", "<null>", "%", "%", "%",
                                                       "<null>", "<null>", "<null>", "<null>"};
  // In the value lists each block follows the SQL from left to right. For "123" that is nine name
  // patterns, then code, barcode and GTIN as an equality and a pattern each, then the padded code:
  // 9 + 8 = 17 values.
  const Golden cases[] = {
      {"empty term, start mode: every LIKE is %, no code conditions, no usable full-text term",
       "", "start", NINE_LIKES + " OR p.code = ? OR p.code LIKE ?",
       concat({repeat({"%"}, 9), {"", "%"}}), no_code_rank_empty, {"", "", ""}},
      {"blank term, contains mode", " \t ", "contains", NINE_LIKES + " OR p.code = ? OR p.code LIKE ?",
       concat({repeat({"%%"}, 9), {"", "%%"}}), no_code_rank_empty, {"", "", ""}},
      {"three digits: barcode and GTIN without the extra-barcode test, code padded to ten digits",
       "123", "start",
       NINE_LIKES + " OR p.code = ? OR p.code LIKE ? OR p.barcode = ? OR p.barcode LIKE ? OR p.gtin = ? OR "
                    "p.gtin LIKE ? OR p.code = ? OR p.code LIKE ?",
       concat({repeat({"123%"}, 9), {"123", "123%", "123", "123%", "123", "123%", "0000000123", "0000000123%"}}),
       {"123", "123%", "123%", "123%", "123%", "123", "123", "123%", "123%"},
       {"123", "123", "123", "123", "0000000123"}},
      {"digits with leading zeros, contains mode: extra barcodes, padded and zero-stripped code",
       "00123", "contains",
       NINE_LIKES + " OR p.code = ? OR p.code LIKE ? OR p.barcode = ? OR p.barcode LIKE ? OR p.gtin = ? OR "
                    "p.gtin LIKE ? OR EXISTS (SELECT 1 FROM product_barcodes pb WHERE pb.product_code = p.code AND "
                    "(pb.barcode = ? OR pb.barcode LIKE ?)) OR p.code = ? OR p.code LIKE ? OR p.code = ? OR "
                    "p.code LIKE ?",
       concat({repeat({"%00123%"}, 9),
               {"00123", "%00123%", "00123", "%00123%", "00123", "%00123%", "00123", "%00123%", "0000000123",
                "%0000000123%", "123", "%123%"}}),
       {"00123", "00123%", "00123%", "00123%", "00123%", "00123", "00123", "00123%", "00123%"},
       {"00123", "00123", "00123", "00123", "0000000123", "123"}},
      {"one word and a space, start mode: whole word at the start of a column",
       "  pan ", "start",
       "(" + each_column(WHOLE_START) + " OR (p.code = ? OR p.code LIKE ?) OR (p.barcode = ? OR p.gtin = ?))",
       concat({repeat({"pan", "pan %", "pan-%", "pan/%"}, 9), {"pan", "pan %", "pan", "pan"}}),
       {"pan", "pan%", "pan%", "pan%", "pan%", "pan", "pan", "pan%", "pan%"}, {"pan", "pan"}},
      {"one word and a space, contains mode: the lower-cased form is a second variant, matched once",
       "Pan ", "contains",
       "(" + each_column(WHOLE_CONTAINS) + " OR " + each_column(WHOLE_CONTAINS) +
           " OR (p.code = ? OR p.code LIKE ?) OR (p.barcode = ? OR p.gtin = ?))",
       concat({repeat({"Pan", "Pan %", "% Pan %", "% Pan", "Pan-%"}, 9),
               repeat({"pan", "pan %", "% pan %", "% pan", "pan-%"}, 9), {"Pan", "Pan %", "Pan", "Pan"}}),
       {"Pan", "Pan%", "Pan%", "pan%", "Pan%", "Pan", "Pan", "Pan%", "Pan%"}, {"Pan", "pan", "pan", "Pan"}},
      {"two words: the first whole, the second anywhere; the longer word is the full-text term",
       "pan extra", "start",
       "(" + each_column(WHOLE_START) + " OR (p.code = ? OR p.code LIKE ?)) AND (" + each_column("{c} LIKE ?") +
           ")",
       concat({repeat({"pan", "pan %", "pan-%", "pan/%"}, 9), {"pan", "pan %"}, repeat({"%extra%"}, 9)}),
       {"panextra", "panextra%", "pan extra%", "pan extra%", "pan extra%", "panextra", "panextra", "panextra%",
        "panextra%"},
       {"extra"}},
      {"two words and a space: the last word whole; equal lengths give the first word",
       "abc xyz ", "start",
       "(" + each_column(WHOLE_START) + " OR (p.code = ? OR p.code LIKE ?)) AND (" +
           each_column("({c} LIKE ? OR {c} LIKE ? OR {c} LIKE ? OR {c} = ?)") + ")",
       concat({repeat({"abc", "abc %", "abc-%", "abc/%"}, 9), {"abc", "abc %"},
               repeat({"% xyz %", "% xyz", "xyz %", "xyz"}, 9)}),
       {"abcxyz", "abcxyz%", "abc xyz%", "abc xyz%", "abc xyz%", "abcxyz", "abcxyz", "abcxyz%", "abcxyz%"},
       {"abc"}},
      {"a wildcard: no full-text term, and % keeps its LIKE meaning",
       "%", "start", NINE_LIKES + " OR p.code = ? OR p.code LIKE ?",
       concat({repeat({"%%"}, 9), {"%", "%%"}}),
       {"<null>", "<null>", "%%", "%%", "%%", "<null>", "<null>", "<null>", "<null>"}, {}},
  };
  for (const auto& c : cases) {
    SearchConditions got = search_term_conditions(c.term, c.mode);
    EXPECT_EQ(got.sql, c.sql) << c.what;
    EXPECT_EQ(texts(got.params), c.params) << c.what;
    EXPECT_EQ(texts(got.rank_params), c.rank) << c.what;
    EXPECT_EQ(got.fts_terms, c.fts) << c.what;
  }
}

TEST(SearchTermConditions, EveryPlaceholderHasOneValue) {
  // The terms reach all three forms: one word, one word with a space, and several words with and
  // without one, besides short and long digits and LIKE wildcards.
  const char* terms[] = {"", "a", "ab", "panadol", "pan ", "Pan ", "a b c d", "a b c ", "123", "00012", "6221234567890",
                         "AB-12", "بنادول", "بنادول ", "فثسف", "50%", "x_y", "ح"};
  for (const char* mode : {"start", "contains"}) {
    for (const char* term : terms) {
      SearchConditions got = search_term_conditions(term, mode);
      // Counting question marks works because values are bound and never written into the SQL. A
      // count off by one would shift later values to the wrong conditions.
      EXPECT_EQ(static_cast<std::size_t>(std::count(got.sql.begin(), got.sql.end(), '?')), got.params.size())
          << term << " " << mode;
      EXPECT_EQ(got.rank_params.size(), 9u);
      // NULL is allowed only among the ranking values; a condition compared with NULL would never
      // be true.
      for (const auto& v : got.params) EXPECT_TRUE(std::holds_alternative<std::string>(v)) << term;
    }
  }
}

TEST(SearchTermConditions, ArabicTermRanksByNameNotByAWildcardCode) {
  SearchConditions got = search_term_conditions("بنا", "start");
  // The NULLs stand at positions 1, 2 and 6 to 9; the name patterns at 3 to 5 are all that is left
  // to decide the rank.
  EXPECT_EQ(texts(got.rank_params), (std::vector<std::string>{"<null>", "<null>", "بنا%", "بنا%", "بنا%", "<null>",
                                                               "<null>", "<null>", "<null>"}));
  EXPECT_EQ(got.fts_terms.front(), "بنا");
}

TEST(SearchTermConditions, KeyboardLayoutTextAddsTheDecodedForms) {
  // "ؤخيث" is "code" typed under the Arabic layout.
  SearchConditions single = search_term_conditions("ؤخيث", "contains");
  EXPECT_NE(single.sql.find("p.name_en LIKE ? OR p.normalized_name_en LIKE ? OR p.scientific_name LIKE ?"),
            std::string::npos);
  auto p = texts(single.params);
  // "%code%" can come only from the decoded text, as the typed word is in Arabic letters.
  EXPECT_NE(std::find(p.begin(), p.end(), "%code%"), p.end());
  EXPECT_NE(std::find(single.fts_terms.begin(), single.fts_terms.end(), "code"), single.fts_terms.end());

  SearchConditions whole = search_term_conditions("ؤخيث ", "start");
  // The decoded group is pushed after the group of the typed word, so it closes the SQL. It has
  // three columns with one equality and two patterns each, nine values in all.
  EXPECT_TRUE(whole.sql.ends_with(" OR ((p.name_en = ? OR p.name_en LIKE ? OR p.name_en LIKE ?) OR "
                                  "(p.normalized_name_en = ? OR p.normalized_name_en LIKE ? OR "
                                  "p.normalized_name_en LIKE ?) OR (p.scientific_name = ? OR p.scientific_name "
                                  "LIKE ? OR p.scientific_name LIKE ?))"))
      << whole.sql;
  auto w = texts(whole.params);
  EXPECT_EQ(std::vector<std::string>(w.end() - 3, w.end()), (std::vector<std::string>{"code", "code %", "code-%"}));

  // Latin text decodes to itself and adds nothing.
  EXPECT_EQ(search_term_conditions("panadol", "start").sql.find("p.name_en LIKE ? OR p.normalized_name_en LIKE ? OR p.code"),
            std::string::npos);
}

// Only a real space asks for a whole word: after a tab the SQL opens with the plain name test of
// the single-term form, after a space with the parenthesis of a group.
TEST(SearchTermConditions, TabAfterOneWordIsNoTrailingSpace) {
  SearchConditions tab = search_term_conditions("pan\t", "start");
  EXPECT_EQ(tab.sql.rfind("p.name_ar LIKE ?", 0), 0u) << tab.sql;
  SearchConditions space = search_term_conditions("pan ", "start");
  EXPECT_EQ(space.sql.front(), '(');
}

TEST(ParseFlag, ModeWords) {
  struct Case {
    const char* text;
    bool flag;
  };
  // " contains" is false because the text is lower-cased but not trimmed, and "yes" shows that
  // only the listed words count.
  const Case cases[] = {
      {"contains", true}, {"CoNtAiNs", true}, {"TRUE", true},     {"1", true},        {"all", true},
      {"generalized", true}, {" contains", false}, {"start", false}, {"", false},     {"0", false},
      {"yes", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_flag(c.text), c.flag) << c.text;
}

}  // namespace
}  // namespace kestov
