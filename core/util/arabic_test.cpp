/*
 * Checks the character folds, file name cleaning, separator trimming and byte-range cutting on
 * literal inputs. The folds share one signature, so a single table drives them through a function
 * pointer, and the cases cover both what changes and what must stay. Arabic letters are written as
 * escapes, which keeps look-alike forms apart.
 */
#include "core/util/arabic.h"

#include <gtest/gtest.h>

#include <string>

namespace kestov {
namespace {

using MapFn = std::string (*)(std::string_view);

// One call and its expected text; what is printed on failure, since the Arabic strings are hard to
// tell apart in a log.
struct MapCase {
  const char* what;
  MapFn fn;
  std::string in;
  std::string out;
};

TEST(ArabicCharacterMaps, MapOnlyTheirOwnCharacters) {
  const MapCase cases[] = {
      {"alef forms become plain alef", fold_alef_ya, "\u0623\u0625\u0622\u0671", "\u0627\u0627\u0627\u0627"},
      {"alef maksura becomes yeh", fold_alef_ya, "\u0645\u0633\u062A\u0634\u0641\u0649", "\u0645\u0633\u062A\u0634\u0641\u064A"},
      {"teh marbuta and hamza carriers stay", fold_alef_ya, "\u0629\u0624\u0626", "\u0629\u0624\u0626"},
      {"hamza carriers become hamza", fold_hamza_carriers, "\u0645\u0624\u0633\u0633\u0629 \u0626", "\u0645\u0621\u0633\u0633\u0629 \u0621"},
      {"alef forms stay under the hamza fold", fold_hamza_carriers, "\u0623\u0625\u0622\u0671\u0649", "\u0623\u0625\u0622\u0671\u0649"},
      {"arabic-indic digits", arabic_digits_to_ascii, "\u0661\u0662\u0663 \u0660\u0669", "123 09"},
      {"persian digits and latin stay", arabic_digits_to_ascii, "\u06F1\u06F2\u06F3 abc", "\u06F1\u06F2\u06F3 abc"},
      {"empty text", arabic_digits_to_ascii, "", ""},
      {"invalid byte becomes the replacement character", fold_alef_ya, "a\xff", "a\uFFFD"},
  };
  for (const MapCase& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.what;
}

// The order doesn't matter because the folds change different characters and neither produces one
// that the other changes.
TEST(ArabicCharacterMaps, TheTwoFoldsCommute) {
  const std::string text = "\u0623\u0624\u0625\u0626\u0622\u0649\u0671 \u0629";
  EXPECT_EQ(fold_alef_ya(fold_hamza_carriers(text)), fold_hamza_carriers(fold_alef_ya(text)));
  // The fixed text is needed as well: two folds that did nothing would also commute.
  EXPECT_EQ(fold_alef_ya(fold_hamza_carriers(text)),
            "\u0627\u0621\u0627\u0621\u0627\u064A\u0627 \u0629");
}

TEST(FileNames, ReservedCharactersBecomeUnderscores) {
  EXPECT_EQ(sanitize_file_name("a:b/c"), "a_b_c");
  // Seven reserved characters give seven underscores, so a run isn't merged into one; the colon
  // and slash are covered above.
  EXPECT_EQ(sanitize_file_name("\\*?\"<>|"), "_______");
  // The spaces at both ends survive, as trimming is left to the caller.
  EXPECT_EQ(sanitize_file_name(" \u062C\u0631\u062F 1.xlsx "), " \u062C\u0631\u062F 1.xlsx ");
}

TEST(ListSeparators, TrimmedAtBothEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {",;|12|;", "12"},
      {"1,2", "1,2"},     // inner separator stays
      {" ,1", " ,1"},     // white space stops the trim
      {"1, ", "1, "},
      {",;|", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_list_separators(c.in), c.out) << c.in;
}

TEST(Substring, CopiesTheByteRangeAndClampsOutOfRangePositions) {
  EXPECT_EQ(substring("250131", 2, 4), "01");
  EXPECT_EQ(substring("250131", 0, 6), "250131");
  EXPECT_EQ(substring("2501", 2, 9), "01");
  // Both positions are clamped to the size 4, which leaves an empty range.
  EXPECT_EQ(substring("2501", 9, 12), "");
  // A start beyond the end is pulled back to 1, so the length is 0 and doesn't wrap around.
  EXPECT_EQ(substring("2501", 3, 1), "");
}

}  // namespace
}  // namespace kestov
