#include "core/codes/gs1_elements.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <optional>
#include <string>

namespace kestov {
namespace {

struct FirstRow {
  int row = 0;  // 1-based, as the rows are numbered
  std::map<std::string, std::string> fields;
};

// The first row that matches the whole text and what its groups captured.
std::optional<FirstRow> first_matching_row(std::string_view text) {
  int number = 0;
  for (const Gs1ElementPattern& row : GS1_ELEMENT_PATTERNS()) {
    ++number;
    if (auto m = row.pattern.find(text)) {
      FirstRow out{number, {}};
      for (std::size_t k = 0; k < row.fields.size(); ++k) out.fields[std::string(row.fields[k])] = m->group(k + 1);
      return out;
    }
  }
  return std::nullopt;
}

// The same through the direct matcher.
std::optional<FirstRow> first_row_directly(std::string_view text) {
  const auto m = match_gs1_element_string(text);
  if (!m) return std::nullopt;
  FirstRow out{static_cast<int>(m->row) + 1, {}};
  for (std::size_t k = 0; k < m->count; ++k) out.fields[std::string(m->values[k].first)] = m->values[k].second;
  return out;
}

void ExpectSameReading(std::string_view text) {
  const auto by_patterns = first_matching_row(text);
  const auto direct = first_row_directly(text);
  ASSERT_EQ(by_patterns.has_value(), direct.has_value()) << text;
  if (!by_patterns) return;
  EXPECT_EQ(by_patterns->row, direct->row) << text;
  EXPECT_EQ(by_patterns->fields, direct->fields) << text;
}

TEST(Gs1ElementPatterns, TableHasTwentySixRowsStartingWithGtinAndHoldingABatch) {
  const auto table = GS1_ELEMENT_PATTERNS();
  ASSERT_EQ(table.size(), 26u);
  for (const Gs1ElementPattern& row : table) {
    ASSERT_FALSE(row.fields.empty());
    EXPECT_EQ(row.fields.front(), "gtin");
    EXPECT_EQ(std::count(row.fields.begin(), row.fields.end(), "batch"), 1);
  }
  // Rows 1 to 10 hold all five identifiers, 18, 19, 25 and 26 only three.
  for (int r = 0; r < 10; ++r) EXPECT_EQ(table[r].fields.size(), 5u) << r + 1;
  for (int r : {17, 18, 24, 25}) EXPECT_EQ(table[r].fields.size(), 3u) << r + 1;
}

TEST(Gs1ElementPatterns, FirstMatchingRowDecidesTheFields) {
  using F = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    const char* text;
    int row;
    F fields;
  } cases[] = {
      {"batch ends where production and expiry fit", "0106285096000842102024A1124010117260101", 11,
       F{{"gtin", "06285096000842"}, {"batch", "2024A"}, {"raw_prod_date", "240101"}, {"raw_expiry", "260101"}}},
      {"row 4 wins over row 14", "0106285096000842172601011124010110LOT21SER", 4,
       F{{"gtin", "06285096000842"}, {"raw_expiry", "260101"}, {"raw_prod_date", "240101"}, {"batch", "LOT"},
         {"serial", "SER"}}},
      {"serial grows until 17 with six digits follows", "010628509600084221ABC1710A111726010110LOT7", 20,
       F{{"gtin", "06285096000842"}, {"serial", "ABC1710A11"}, {"raw_expiry", "260101"}, {"batch", "LOT7"}}},
      {"batch, expiry, serial", "01062850960008421012345A1725123121SN0001", 23,
       F{{"gtin", "06285096000842"}, {"batch", "12345A"}, {"raw_expiry", "251231"}, {"serial", "SN0001"}}},
      {"serial, batch, expiry", "0109501101530003211234510887717260101", 24,
       F{{"gtin", "09501101530003"}, {"serial", "12345"}, {"batch", "8877"}, {"raw_expiry", "260101"}}},
      {"lower case, hyphen and dot in a last batch", "01095011015300031124010110B-7.x", 19,
       F{{"gtin", "09501101530003"}, {"raw_prod_date", "240101"}, {"batch", "B-7.x"}}},
      {"expiry then a last batch", "01095011015300031724123110ab12", 25,
       F{{"gtin", "09501101530003"}, {"raw_expiry", "241231"}, {"batch", "ab12"}}},
      {"dates are not validated", "01095011015300031700000010X", 25,
       F{{"gtin", "09501101530003"}, {"raw_expiry", "000000"}, {"batch", "X"}}},
      {"a last batch of any length", "0109501101530003172412311012345678901234567890123456789", 25,
       F{{"gtin", "09501101530003"}, {"raw_expiry", "241231"}, {"batch", "12345678901234567890123456789"}}},
      {"batch then expiry", "010950110153000310AB1217991231", 26,
       F{{"gtin", "09501101530003"}, {"batch", "AB12"}, {"raw_expiry", "991231"}}},
      {"all five, batch first", "010950110153000310L1112401011726010121S9", 1,
       F{{"gtin", "09501101530003"}, {"batch", "L1"}, {"raw_prod_date", "240101"}, {"raw_expiry", "260101"},
         {"serial", "S9"}}},
      {"batch and production date only", "010950110153000310L111240101", 18,
       F{{"gtin", "09501101530003"}, {"batch", "L1"}, {"raw_prod_date", "240101"}}},
  };
  for (const Case& c : cases) {
    for (const auto& got : {first_matching_row(c.text), first_row_directly(c.text)}) {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(got->row, c.row) << c.what;
      EXPECT_EQ(got->fields, c.fields) << c.what;
    }
  }
}

TEST(Gs1ElementPatterns, TextsNoRowAccepts) {
  const char* texts[] = {
      "0106285096000842",                                    // a GTIN alone
      "01062850960008421012345",                             // GTIN and batch only
      "01095011015300032112345108877",                       // GTIN, serial and batch
      "016285096000842102024A1124010117260101",              // a GTIN of 13 digits shifts everything
      "010950110153000310123456789012345678901717260101",    // a bounded batch of 21 characters
      "01095011015300031012345 17260101",                    // a space
      "01095011015300031012345\x1D" "17260101",              // a group separator
      "01095011015300031724123110ab/12",                     // a character outside the fragments
      "01095011015300031724123110\u0628",                    // an Arabic letter
      "01095011015300031724123110",                          // an open batch needs a character
      "01095011015300031724123110AB\n",                      // the end is the end of the text
      "x01095011015300031724123110AB",                       // the start is the start of the text
  };
  for (const char* t : texts) {
    EXPECT_FALSE(first_matching_row(t).has_value()) << t;
    EXPECT_FALSE(first_row_directly(t).has_value()) << t;
  }
}

TEST(Gs1ElementPatterns, BoundedValueStopsAtTwentyCharacters) {
  // 20 characters still fit before the expiry; 21 do not.
  const std::string twenty(20, 'A');
  auto got = first_matching_row("0109501101530003" "10" + twenty + "17260101");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->row, 26);
  EXPECT_EQ(got->fields["batch"], twenty);
  EXPECT_FALSE(first_matching_row("0109501101530003" "10" + twenty + "A" + "17260101").has_value());
}

TEST(Gs1ElementPatterns, DirectMatcherReadsLikeThePatterns) {
  // Identifiers in random orders with dates and values whose characters
  // often form identifiers of their own, sometimes a digit short or with a
  // character no row accepts, so that many texts fit a row and many fit none.
  std::mt19937 rng(20260531);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const std::string ais[] = {"10", "11", "17", "21"};
  const std::string value_chars = "0011227AB-._";
  int matched = 0;
  std::set<int> rows;
  for (int i = 0; i < 6000 && !HasFailure(); ++i) {
    std::string text = pick(40) == 0 ? "016285096000842" : "0106285096000842";
    for (int k = 1 + pick(5); k > 0; --k) {
      const std::string& ai = ais[pick(4)];
      text += ai;
      if (ai == "11" || ai == "17") {
        for (int d = pick(12) == 0 ? 5 : 6; d > 0; --d) text += static_cast<char>('0' + pick(10));
      } else {
        for (int c = 1 + pick(24); c > 0; --c) text += value_chars[static_cast<std::size_t>(pick(12))];
      }
      if (pick(30) == 0) text += pick(2) == 0 ? " " : "\x1D";
    }
    ExpectSameReading(text);
    if (const auto got = first_row_directly(text)) {
      ++matched;
      rows.insert(got->row);
    }
  }
  // The texts reach into the rows, not only their refusals.
  EXPECT_GT(matched, 1000);
  EXPECT_GE(rows.size(), 20u);
}

}  // namespace
}  // namespace kestov
