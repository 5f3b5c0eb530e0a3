/*
 * Checks the code cleaners, and the number formatting they rely on, with tables of input and
 * expected text. Each row goes through one call and a failing row prints its input without
 * stopping the rest. The tables mostly pin down borders between rules: which texts count as
 * spreadsheet notation, which step sees the text first, and what the strict cleaner drops that the
 * mild one keeps.
 */
#include "core/codes/clean_code.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestov {
namespace {

TEST(FormatNumber, ShortestTextWithoutExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* expected;
  } cases[] = {
      {std::nan(""), "NaN"},
      {-0.0, "0"},
      {0.0, "0"},
      {5.0, "5"},
      {-12.0, "-12"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {2.675, "2.675"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e-7, "0.00000015"},
      {1e-7, "0.0000001"},
      {-1.5e-7, "-0.00000015"},
      {123.456, "123.456"},
      {6221234567890.0, "6221234567890"},
      {9007199254740993.0, "9007199254740992"},  // the nearest double
      {1e20, "100000000000000000000"},
      {1e21, "1000000000000000000000"},
      {2.5e22, "25000000000000000000000"},
      {-1e21, "-1000000000000000000000"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_number(c.x), c.expected) << c.x;
  }
  // The extremes expand to every digit position.
  EXPECT_EQ(format_number(5e-324), "0." + std::string(323, '0') + "5");
  // Seventeen digits and 292 zeros make the 309 digits of a number of the order of 10^308.
  EXPECT_EQ(format_number(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
}

// "1E+400.0" passes through two rules untouched: the exponent must end the text, and ".0" is
// dropped only after plain digits. "1.00" does not end in ".0", and ".0" itself is too short,
// having no digit in front.
TEST(CleanCodeCell, RemovesOnlySpreadsheetArtefacts) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"  6.22123456789E+12 ", "6221234567890"},  // scientific notation of a long code
      {"1.5e+3", "1500"},
      {"1.23456E+2", "123"},                      // fraction cut off
      {"1E+0", "1"},
      {"1.5E3", "1.5E3"},                         // no plus sign: not the spreadsheet form
      {"1.5E-3", "1.5E-3"},
      {"-1.5E+3", "-1.5E+3"},                     // no sign allowed in front
      {".5E+3", ".5E+3"},
      {"1.E+3", "1.E+3"},
      {"1E+400", "1E+400"},                       // overflows: kept as it came
      {"1E+400.0", "1E+400.0"},
      {"NULL", ""},
      {" None ", ""},
      {"NaN", ""},
      {"nUlL", ""},
      {"nulls", "nulls"},
      {"n/a", "n/a"},
      {"-", "-"},
      {"", ""},
      {" \t\u00a0", ""},
      {"12345.0", "12345"},
      {"ABC.0", "ABC.0"},
      {".0", ".0"},
      {"1.00", "1.00"},
      {"12.05", "12.05"},
      {"12-3.0", "12-3.0"},
      {"0.0", "0"},
      {"12\t34\r\n", "1234"},
      {"12\t34\r\n.0", "1234.0"},                 // the ".0" rule sees the text before TAB/CR/LF go
      {"A 1", "A 1"},                             // inner space kept
      {" ab-\u0661\u0662 / x ", "ab-\u0661\u0662 / x"},
      {"\u3000code\u2003", "code"},               // Unicode white space trimmed
      {"a\v\fb", "a\v\fb"},                       // VT and FF are kept inside
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_code_cell(c.input), c.expected) << '"' << c.input << '"';
  }
}

// Trimming comes first, so the ".0" of "  622.0\t" is at the end when it is looked for. Without
// that, only the dot would go and the code would become 6220.
TEST(CleanCode, KeepsOnlyAsciiLettersAndDigits) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {" ab-12 34 ", "ab1234"},
      {"\u0666\u0662\u0662\u0661", ""},           // Arabic-Indic digits
      {"12-345.0", "123450"},                     // ".0" kept, then only its dot dropped
      {"12345.0", "12345"},
      {"", ""},
      {"AbC\u001d99", "AbC99"},
      {"  622.0\t", "622"},
      {"\u0634\u0631\u0627\u0628X", "X"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_code(c.input), c.expected) << '"' << c.input << '"';
  }
}

TEST(ParseCodeList, DistinctCleanedCodesInOrder) {
  using Codes = std::vector<std::string>;
  struct Case {
    // Inputs are JSON text, so a row can also be a null, a number or a nested list. The doubled
    // backslashes leave the escapes for Json::parse to decode.
    const char* json;
    Codes expected;
  } cases[] = {
      {"null", {}},
      {"\"\"", {}},
      {"[]", {}},
      {"\"a, b;a\"", {"a", "b"}},
      {"\"A a\"", {"A", "a"}},                                     // duplicates are case-sensitive
      {"[\"6221234567890.0\", 6221234567890, null, true, \"none\"]", {"6221234567890"}},
      {"\"111\\u001d222\"", {"111", "222"}},                        // GS1 group separator
      {"\"622.0\"", {"622"}},                                       // a dot does not separate
      {"\"1/2|3\\n4\\u001c5\\u001f6\\u00a07\\u30008\"", {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {"\",,; ,\"", {}},
      {"[[\"x\", \"y\"], \"x\"]", {"x", "y"}},                      // nested arrays join with ","
      {"12", {"12"}},
      {"12.0", {"12"}},
      {"false", {}},
      {"{}", {"object", "Object"}},                               // "[object Object]"
      {"\"NaN NULL True x-1 -- y\"", {"x1", "y"}},
  };
  // In the mixed list the text and the number clean to the same code and count once, the null item
  // is skipped, and true is dropped as a word. For "{}" the brackets fall away in cleaning, and
  // the two words differ in case, so both stay.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_code_list(Json::parse(c.json)), c.expected) << c.json;
  }
}

TEST(CleanCodesOfValues, EmptyResultsDroppedDuplicatesKept) {
  // Unlike parse_code_list, neither splits nor removes repeats: the two "12.0" values give two
  // codes, in input order.
  EXPECT_EQ(clean_codes_of_values(std::vector<Json>{" 100 ", "null", "", "12.0", "NaN", "12.0"}),
            (std::vector<std::string>{"100", "12", "12"}));
}

}  // namespace
}  // namespace kestov
