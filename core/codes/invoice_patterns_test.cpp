/*
 * Runs the patterns on sample names, tokens and lines, and for names and dates checks the captured
 * groups as well as the match itself. The replacement test also fixes the "${1}${2}" and "/"
 * substitutions that go with the two spacing patterns.
 */
#include "core/codes/invoice_patterns.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

TEST(InvoicePatterns, JoinAndSpacingReplacements) {
  // "3 grams" keeps its space because no word boundary follows the "g", and "20 tabs" because
  // "tabs" is no unit in this pattern.
  EXPECT_EQ(STRENGTH_UNIT_SPACE_PATTERN().replace_all("Panadol 500 MG 20 tabs 5\tml 3 grams", "${1}${2}"),
            "Panadol 500MG 20 tabs 5ml 3 grams");
  EXPECT_EQ(SLASH_SPACING_PATTERN().replace_all("250mg / 5 ml  /x", "/"), "250mg/5 ml/x");
}

TEST(InvoicePatterns, StrengthsInALowerCasedName) {
  struct Case {
    const char* name;
    // Inner units stay in group 1: for "250mg/62.5mg/5ml" the repeated part takes "250mg/" and
    // "62.5mg/", the last number is 5, and only "ml" reaches group 2.
    std::vector<std::pair<std::string, std::string>> strengths;  // group 1, group 2
  } cases[] = {
      {"panadol 500mg", {{"500", "mg"}}},
      {"augmentin 250mg/62.5mg/5ml susp", {{"250mg/62.5mg/5", "ml"}}},
      {"cream 0.1 % and 2 g", {{"0.1", "%"}, {"2", "g"}}},
      {"vitamin d 1000iu", {{"1000", "iu"}}},
      {"10 mgs is no unit", {}},
      {"5 gm", {{"5", "gm"}}},
      {"3 l", {{"3", "l"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const RegexMatch& m : STRENGTH_PATTERN().find_all(c.name)) got.emplace_back(m.group(1), m.group(2));
    EXPECT_EQ(got, c.strengths) << c.name;
  }
}

TEST(InvoicePatterns, StrengthPatternEndsWithAnErrorAtItsLimit) {
  // A long run of "1/" without a unit makes the engine retry every split.
  std::string hard;
  for (int i = 0; i < 5000; ++i) hard += "1 / ";
  hard += "x";
  // try_find is needed here, as find() would report a spent limit as an ordinary missing match.
  const auto r = STRENGTH_PATTERN().try_find(hard);
  EXPECT_FALSE(r.ok());
}

TEST(InvoicePatterns, PackCountsTokensAndDates) {
  const auto pack = PACK_COUNT_PATTERN().find("amoxil 500mg 20 caps");
  // ASSERT rather than EXPECT, so that a missing match ends the test before the result is
  // dereferenced.
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->group(1), "20");
  EXPECT_FALSE(PACK_COUNT_PATTERN().find("20 capsx"));

  for (const char* t : {"500mg", "20TAB", "2.5ml", "10%", "30s"}) EXPECT_TRUE(STRENGTH_TOKEN_PATTERN().is_match(t)) << t;
  // The last two rows guard the anchors: "\z" refuses the final line feed and "^" the leading "x".
  for (const char* t : {"mg500", "500 mg", "500mg\n", "x500mg"}) EXPECT_FALSE(STRENGTH_TOKEN_PATTERN().is_match(t)) << t;

  for (const char* t : {"1,250.50", "12", "1234", "0.5", "999,999"}) EXPECT_TRUE(AMOUNT_TOKEN_PATTERN().is_match(t)) << t;
  // "1,25" fails because a comma must be followed by exactly three digits, while "1234" above
  // passes through the second alternative, which has no commas.
  for (const char* t : {"1,25", "12,", "1.2.3", "12\n", "-5"}) EXPECT_FALSE(AMOUNT_TOKEN_PATTERN().is_match(t)) << t;

  // In the first row the bare "20" is passed over because no separator follows it, and the search
  // goes on to the full date.
  const std::pair<const char*, const char*> dates[] = {
      {"panadol 20 31/12/2026 5.00", "31/12/2026"},
      {"x 2026-05 y", "2026-05"},
      {"x 2026.5.3 y", "2026.5.3"},
      {"exp 12/26 qty", "12/26"},
      {"5-3-26", "5-3-26"},
  };
  for (const auto& [line, date] : dates) {
    const auto m = LINE_DATE_PATTERN().find(line);
    ASSERT_TRUE(m) << line;
    EXPECT_EQ(m->group(1), date) << line;
  }
  // Digits alone are no date, however many there are: each form needs at least one "/", "." or "-"
  // between its parts.
  EXPECT_FALSE(LINE_DATE_PATTERN().find("qty 12 price 550 code 12345"));
}

}  // namespace
}  // namespace kestov
