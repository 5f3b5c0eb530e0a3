#include "core/invoices/name_similarity.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/util/text.h"

namespace kestov {
namespace {

using Strings = std::vector<std::string>;
using StringSet = std::set<std::string>;

struct ScoreCase {
  const char* read_name;
  const char* catalog_name;
  int64_t score;
};

TEST(NameSimilarity, ScoresOfReadNamesAgainstCatalogueNames) {
  const ScoreCase cases[] = {
      // Worked examples: every part of the score at least once.
      {"Zentrol Extra 500mg 24 tab", "ZENTROL EXTRA 500 MG 24 TABLETS", 118},
      {"Calvira 1 gm", "Calvira 1000 mg tab", 75},
      {"Zentrol", "Zentrol Extra", 56},
      {"Zentrol Extra", "Zentrol", 50},
      {"Amoxa 500/125 mg", "Amoxa 500mg/125mg 14 tab", 90},
      {"Zent 250 mg syrup", "Zentrol 250mg tablets", 50},
      // Key words.
      {"zen", "zentrol", 0},          // prefix of 3 bytes is too short
      {"zentrol", "zen", 0},
      {"zent", "zentrol", 35},        // 25 + 10 (no distinguishing words)
      {"Zentrol", "Calvira", 0},
      {"", "Zentrol", 0},
      {"Zentrol", "", 0},
      {"500 250", "500 250", 0},       // digits only: no key word
      {"\u0628\u0627\u0631\u0627\u0633\u064A\u062A\u0627\u0645\u0648\u0644", "Zentrol", 0},
      // Strengths.
      {"Zentrol 1000 mg", "Zentrol 1 g", 90},   // 1000mg found among 1g / 1000mg
      {"Zentrol 500mg", "Zentrol", 60},         // catalogue without strengths: 0, not -40
      {"Zentrol 500mg", "Zentrol 250mg", 20},   // 50 - 40 + 10
      {"Zentrol", "Zentrol 250mg", 60},         // read name without strengths: no part
      // Pack counts.
      {"Zentrol 24 tab", "Zentrol 20 tab", 58},  // 50 - 10 + 8 + 10
      {"Zentrol 20s", "Zentrol 20 tab", 70},      // 20s is a pack count of 20; s has no form
      {"Zentrol 99999999999999999999 tab", "Zentrol 20 tab", 68},  // overflowing count is absent
      // Dosage forms.
      {"Zentrol cream", "Zentrol tab", 45},      // 50 - 15 + 10
      {"Zentrol cream", "Zentrol", 60},          // catalogue without form: 0
      {"Zentrol vial", "Zentrol ampoule", 68},   // both inj
      // Coverage of the read name's distinguishing words.
      {"Zentrol Extra Forte", "Zentrol Extra", 60},  // 50 + round(10)
      {"Zentrol Ext", "Zentrol Extra", 70},          // ext is the beginning of extra
      {"Zentrol Extra", "Zentrol Ex", 50},           // ex is shorter than 3 bytes
      {"Zentrol b12", "Zentrol", 50},                // b12 counts in coverage and is not found
      {"Zentrol a b c", "Zentrol a", 57},            // round(1 x 20 / 3) = 7
      // Words of the catalogue name the read name lacks.
      {"Zentrol", "Zentrol b12", 60},                // a token with a digit is passed over
      {"Zentrol", "Zentrol x", 60},                  // one-letter words never count
      {"Zentrol e", "Zentrol extra", 70},            // a one-letter read word matches both ways
      {"Zentrol", "Zentrol one two three four", 48}, // capped at -12
  };
  for (const ScoreCase& c : cases) {
    EXPECT_EQ(name_similarity(c.read_name, c.catalog_name), c.score)
        << c.read_name << " | " << c.catalog_name;
  }
}

TEST(NameSimilarity, IsNotSymmetric) {
  EXPECT_NE(name_similarity("Zentrol", "Zentrol Extra"), name_similarity("Zentrol Extra", "Zentrol"));
}

TEST(NameSimilarity, LowestScoreAfterAPrefixBase) {
  // 25 - 40 - 10 - 15 + 0 - 12 = -52.
  EXPECT_EQ(name_similarity("Zent Forte 500mg 24s cream", "Zentrol 250mg 20 tab one two three"), -52);
}

struct FeatureCase {
  const char* name;
  Strings tokens;
  const char* key_word;
  StringSet strengths;
  std::optional<int64_t> pack_count;
};

TEST(NormalizeProductName, Features) {
  const FeatureCase cases[] = {
      {"", {}, "", {}, std::nullopt},
      {"500 / 125 MG", {"500", "125mg"}, "125mg", {"500mg", "125mg"}, std::nullopt},
      {"Amoxa 500mg/125mg", {"amoxa", "500mg", "125mg"}, "amoxa", {"500mg", "125mg"}, std::nullopt},
      {"Calvira 1 G", {"calvira", "1g"}, "calvira", {"1g", "1000mg"}, std::nullopt},
      {"x 0.5 g", {"x", "0", "5g"}, "x", {"0.5g", "500mg"}, std::nullopt},
      {"x 5 gm", {"x", "5gm"}, "x", {"5g", "5000mg"}, std::nullopt},
      {"x 5 ml", {"x", "5ml"}, "x", {"5ml"}, std::nullopt},
      {"x 2%", {"x", "2"}, "x", {"2%"}, std::nullopt},
      {"x 500mgs", {"x", "500mgs"}, "x", {}, std::nullopt},  // unit followed by a letter
      {"x 1.2.3mg", {"x", "1", "2", "3mg"}, "x", {"2.3mg"}, std::nullopt},
      {"x 20s", {"x", "20s"}, "x", {}, 20},
      {"x 10 ampoules", {"x", "10", "ampoules"}, "x", {}, std::nullopt},
      {"X 24 TABLETS 30 caps", {"x", "24", "tablets", "30", "caps"}, "x", {}, 24},
      {"  Zentrol  Zentrol ", {"zentrol", "zentrol"}, "zentrol", {}, std::nullopt},
      {"123 456", {"123", "456"}, "", {}, std::nullopt},
  };
  for (const FeatureCase& c : cases) {
    ProductNameFeatures f = normalize_product_name(c.name);
    EXPECT_EQ(f.tokens, c.tokens) << c.name;
    EXPECT_EQ(f.key_word, c.key_word) << c.name;
    EXPECT_EQ(f.strengths, c.strengths) << c.name;
    EXPECT_EQ(f.pack_count, c.pack_count) << c.name;
  }
}

TEST(NormalizeProductName, OnlyTheFirstCharactersOfALongNameCount) {
  // What lies past the kept length changes nothing, whatever it holds; the
  // cut counts characters, so an Arabic name is cut between letters.
  const std::string digits(16'000, '7');
  std::string arabic;
  for (int i = 0; i < 300; ++i) arabic += "ب";
  const std::string cases[] = {
      digits,
      digits + " 500mg 20 tabs",
      "Zentrol 500mg " + std::string(PRODUCT_NAME_MAX_CHARS, ' ') + "20 tabs 125mg",
      arabic + " 5mg",
      std::string(10'000, '1') + "/" + std::string(10'000, '2') + "mg",
  };
  for (const std::string& name : cases) {
    const std::string kept(chars_prefix(name, PRODUCT_NAME_MAX_CHARS));
    ASSERT_LT(kept.size(), name.size());
    const ProductNameFeatures whole = normalize_product_name(name);
    const ProductNameFeatures cut = normalize_product_name(kept);
    EXPECT_EQ(whole.tokens, cut.tokens) << kept;
    EXPECT_EQ(whole.strengths, cut.strengths) << kept;
    EXPECT_EQ(whole.pack_count, cut.pack_count) << kept;
  }
  EXPECT_EQ(normalize_product_name(cases[2]).strengths, (std::set<std::string>{"500mg"}));
  EXPECT_FALSE(normalize_product_name(cases[2]).pack_count.has_value());
}

TEST(NormalizeProductName, ARealNameOfTheKeptLengthKeepsEveryStrength) {
  // The budget of one name's search stops names of digits, never a real one:
  // numbers, slashes and units all along the longest name that is kept.
  std::string name = "Zentrol";
  std::set<std::string> expected;
  for (int i = 1; name.size() + 24 < PRODUCT_NAME_MAX_CHARS; ++i) {
    const std::string a = std::to_string(1000 + i), b = std::to_string(20 + i);
    name += " " + a + " / " + b + ".5 mg " + std::to_string(i) + " tabs";
    expected.insert(a + "mg");
    expected.insert(b + ".5mg");
  }
  const ProductNameFeatures f = normalize_product_name(name);
  EXPECT_EQ(f.strengths, expected);
  EXPECT_EQ(f.pack_count, 1);
}

TEST(DosageForm, WordsAndTheirShortForms) {
  struct Case {
    const char* word;
    const char* form;  // nullptr: no form
  } cases[] = {
      {"tablets", "tab"}, {"capsule", "cap"}, {"suspension", "susp"}, {"drop", "drops"},
      {"solution", "sol"}, {"ampoule", "inj"}, {"vial", "inj"}, {"sachets", "sachet"},
      {"ovule", "supp"},  {"Tab", nullptr},   {"film", nullptr},   {"", nullptr},
      {"tablet ", nullptr},
  };
  for (const Case& c : cases) {
    auto f = dosage_form_canonical(c.word);
    if (c.form == nullptr) {
      EXPECT_FALSE(f.has_value()) << c.word;
    } else {
      EXPECT_EQ(f.value_or("<none>"), c.form) << c.word;
    }
  }
}

}  // namespace
}  // namespace kestov
