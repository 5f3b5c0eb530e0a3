/*
 * Runs extract_gtin over one table of texts and compares the whole returned string, so padding,
 * cutting and the "" result are pinned exactly. Texts of at most 15 ASCII digits take the
 * digits-only shortcut. The other non-empty rows pass through the clean-up and the four patterns,
 * and fall back to their digits when no pattern matches.
 */
#include "core/codes/gtin.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

// Rows with similar digits end in different branches. "0106221234567890" has 16 digits, too many
// for the shortcut, and matches the element string at its start. "010622123456789" has 15, so the
// 13 digits after "01" come back without padding. "01-06221234567890-99" matches no pattern
// because of the hyphen after "01", so its digits are joined and the 14 after "01" are taken.
TEST(ExtractGtin, FindsTheGtinInEveryWrittenForm) {
  struct Case {
    const char* what;
    // A hex escape takes in every hex digit after it, so rows with "\x1D" or "\xff" before a digit
    // split the literal in two.
    std::string in;
    // Not always 14 digits: only 8, 12 and 13 are padded, so a run of 9 after "(01)" or of 10
    // after a label is expected as it stands.
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"white space only", " \u00A0\t", ""},
      {"parenthesised element string", "(01)06221234567890(17)261231(10)AB12", "06221234567890"},
      {"parenthesised 13 digits padded", "(01)6221234567890", "06221234567890"},
      {"parenthesised 9 digits kept", "(01)123456789", "123456789"},
      {"parenthesised run longer than 14 cut", "(01)062212345678901234", "06221234567890"},
      {"symbology identifier removed", "]d201062212345678901726123110AB12", "06221234567890"},
      {"other symbology identifiers", "]Q30106221234567890", "06221234567890"},
      {"digital link path", "https://id.gs1.org/01/06221234567890/10/AB12", "06221234567890"},
      {"digital link with 12 digits", "https://x.org/01/012345678905", "00012345678905"},
      {"after a group separator", "10AB12\x1D" "0106221234567890", "06221234567890"},
      {"after a written marker", "10AB12[GS]0106221234567890", "06221234567890"},
      {"01 inside a longer number is no element string", "99010622123456789012", ""},
      {"gtin label", "GTIN: 6221234567890", "06221234567890"},
      {"barcode label", "barcode=12345670", "00000012345670"},
      {"label in any case with colons and spaces", "Barcode :: 012345678905", "00012345678905"},
      {"label with 10 digits kept", "gtin=1234567890", "1234567890"},
      {"bare EAN-13", "6221234567890", "06221234567890"},
      {"bare UPC-A", "012345678905", "00012345678905"},
      {"bare EAN-8", "12345670", "00000012345670"},
      {"bare GTIN-14", "06221234567890", "06221234567890"},
      {"digits among hyphens", "622-1234-567890", "06221234567890"},
      {"ten digits", "1234567890", ""},
      {"seven digits", "1234567", ""},
      {"sixteen digits starting 01", "0106221234567890", "06221234567890"},
      {"seventeen digits without 01", "99062212345678901", ""},
      {"fifteen digits starting 01", "010622123456789", "0622123456789"},
      {"01 and 14 digits after a label", "GTIN 01062212345678901234", "06221234567890"},
      {"digits after a leading 01, at most 14", "01-06221234567890-99", "06221234567890"},
      {"arabic-indic digits", "\u0660\u0666\u0662\u0662\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660",
       "06221234567890"},
      {"extended arabic-indic digits",
       "\u06F0\u06F6\u06F2\u06F2\u06F1\u06F2\u06F3\u06F4\u06F5\u06F6\u06F7\u06F8\u06F9\u06F0", "06221234567890"},
      {"surrounding white space", "  6221234567890\n", "06221234567890"},
      {"letters and digits mixed", "LOT 12 EXP 34", ""},
      {"invalid bytes", "\xff" "6221234567890", "06221234567890"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_gtin(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace kestov
