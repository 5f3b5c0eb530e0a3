#include "core/export/export_words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/export/export_tables.h"
#include "core/util/text.h"

namespace kestov {
namespace {

using Texts = std::vector<std::string>;

bool is_latin_capitals(std::string_view text) {
  for (char c : text)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// No Arabic letter reaches an export name untransliterated: every letter of
// the alphabet, its hamza and alef forms, teh marbuta and alef maksura have a
// Latin form (the hamza and the tatweel may vanish).
TEST(ExportTables, EveryArabicLetterHasALatinForm) {
  const CharMap& table = transliteration_table();
  for (char32_t c = 0x0621; c <= 0x064A; ++c) {
    if (c > 0x063A && c < 0x0640) continue;  // not letters
    const auto it = table.find(c);
    ASSERT_NE(it, table.end()) << std::hex << static_cast<uint32_t>(c);
    EXPECT_TRUE(is_latin_capitals(it->second)) << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(table.at(U'\u062B'), "TH");
}

// A synonym is looked up after the marks are removed, so a key written with
// marks could never be found; every key must be reachable as written.
TEST(ExportTables, EverySynonymIsFoundAsWritten) {
  for (const auto& [arabic, english] : dosage_form_synonyms()) {
    EXPECT_EQ(strip_arabic_marks(arabic), arabic);
    EXPECT_TRUE(is_latin_capitals(english)) << english;
    EXPECT_EQ(normalize_export_word(arabic), english) << arabic;
  }
  EXPECT_EQ(dosage_form_synonyms().at("\u0627\u062f\u0641\u0627\u0646\u0633"), "ADVANCE");
}

TEST(TransliterateWord, UsesTheExportLetterTable) {
  EXPECT_EQ(transliterate_word("\u0634\u0631\u0627\u0628"), "SHRAB");
  EXPECT_EQ(transliterate_word("\u0621\u0640\u0622\u06af"), "AA\u06af");  // hamza, tatweel vanish
}

TEST(NormalizeExportWord, SynonymElseTransliteratedUpperCase) {
  struct Case {
    const char* word;
    const char* expected;
  } cases[] = {
      {"\u0634\u0631\u0627\u0628", "SYRUP"},
      {"\u0634\u064e\u0631\u064e\u0627\u0628", "SYRUP"},        // with vowel marks
      {"\u0623\u0642\u0631\u0627\u0635", "TABLETS"},            // with hamza
      {"\u0627\u0642\u0631\u0627\u0635", "TABLETS"},            // without
      {"\u0645\u0644", "ML"},
      {"panadol", "PANADOL"},
      {"\u0628\u0627\u0646\u0627\u062f\u0648\u0644", "BANADWL"},  // not a key: letter by letter
      {"\u067e\u0627", "\u067eA"},                              // a Persian letter stays
      {"\u064e\u0651", ""},                                     // only marks
      {"500\u0645\u062c\u0645", "500MJM"},                      // a synonym must match whole
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_export_word(c.word), c.expected) << c.word;
  }
}

TEST(CollectNormalizedWords, OneEntryPerWordEvenWhenEmpty) {
  EXPECT_EQ(collect_normalized_words("\u0634\u0631\u0627\u0628 \u064e\u0651\u00a0\u0645\u0644"),
            (Texts{"SYRUP", "", "ML"}));
  EXPECT_EQ(collect_normalized_words("  "), Texts{});
}

}  // namespace
}  // namespace kestov
