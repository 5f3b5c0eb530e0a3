/*
 * Checks the row and cell conversions against literal JSON values, chiefly the ones where a falsy
 * value, a missing field and a wrong type could be confused. Expected lists are compared whole, so
 * order, duplicates and empty entries all count. The tests of filters that return pointers compare
 * addresses with the source rows, which therefore stay in a named vector for the whole test. No
 * fixture or shared state links the tests.
 */
#include "core/util/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestov {
namespace {

using Strings = std::vector<std::string>;

// The third value is a bare text, not an object; each field of it reads as "", so the results
// still have three entries.
TEST(RowTexts, FieldsReadAsTextWhateverTheirType) {
  const std::vector<Json> rows = {
      {{"store_no", "ST-001"}, {"name", "A"}, {"product_code", 12}},
      {{"store_no", 7}, {"name", nullptr}},
      Json("no object"),
  };
  EXPECT_EQ(store_numbers_of_rows(rows), (Strings{"ST-001", "7", ""}));
  EXPECT_EQ(names_of_rows(rows), (Strings{"A", "", ""}));
  EXPECT_EQ(product_codes_of_rows(rows), (Strings{"12", "", ""}));
  EXPECT_EQ(values_as_strings(std::vector<Json>{12, "12", true, nullptr, 2.5}),
            (Strings{"12", "12", "true", "", "2.5"}));
}

// A numeric barcode becomes text, and a row with neither field still gives a pair, so pairs line
// up with rows.
TEST(RowTexts, CodeBarcodePairsAreTrimmed) {
  const std::vector<Json> rows = {{{"product_code", " P1 "}, {"barcode", 622}}, Json::object()};
  auto pairs = code_barcode_pairs(rows);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"P1", "622"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"", ""}));
}

// false, 0 and 0.0 come out empty but true gives "true". The accented cell leaves the ASCII range,
// so it exercises the Unicode side of the lower-casing.
TEST(CellTexts, FalsyCellsBecomeEmptyThenLowerCased) {
  const std::vector<Json> cells = {nullptr, false, 0, " Batch ", 5, true, "\u00C9T\u00C9", 0.0};
  EXPECT_EQ(cells_as_lower_trimmed(cells), (Strings{"", "", "", "batch", "5", "true", "\u00E9t\u00E9", ""}));
  EXPECT_EQ(cells_as_lower(cells), (Strings{"", "", "", " batch ", "5", "true", "\u00E9t\u00E9", ""}));
}

TEST(CellTexts, HeadersKeepFalsyValuesAndTheOriginalText) {
  auto h = headers_with_normalized(std::vector<Json>{false, 0, " Qty ", nullptr});
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"false", "false"}));
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"0", "0"}));
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"qty", " Qty "}));
  // null is empty here because its text is "", not because of a truthiness rule; false and 0 above
  // keep their text.
  EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"", ""}));
}

TEST(CellTexts, OnlyArraysGiveCells) {
  auto lists = rows_as_cell_lists(std::vector<Json>{Json::array({1, "a"}), "x", Json::object(), nullptr});
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[0], (std::vector<Json>{1, "a"}));
  EXPECT_TRUE(lists[1].empty());
  EXPECT_TRUE(lists[2].empty());
  EXPECT_TRUE(lists[3].empty());
}

TEST(FilteredTexts, TrimmedAndCleanedTextsDropEmptyResults) {
  // " a " and "a" both end up as "a" and both stay, as duplicates are not merged.
  EXPECT_EQ(trimmed_nonempty_texts(std::vector<Json>{" a ", "", "  ", nullptr, 3, "a"}),
            (Strings{"a", "3", "a"}));
}

TEST(FilteredTexts, SetDifferencesKeepDuplicates) {
  const TextSet set = {"B"};
  const Strings texts = {"A", "B", "A", ""};
  // The empty text is kept because the set does not contain it; it gets no special treatment.
  EXPECT_EQ(strings_not_in_set(texts, set), (Strings{"A", "A", ""}));
  auto views = codes_not_in_set(texts, set);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].data(), texts[0].data());  // views into the list, no copies
  EXPECT_EQ(views[1], "A");
}

TEST(FilteredTexts, RetainInPlace) {
  Strings a = {"x", "", " ", "", "y"};
  retain_nonempty_strings(a);
  EXPECT_EQ(a, (Strings{"x", " ", "y"}));

  Strings b = {"x", "y", "x", "z"};
  retain_strings_in_list(b, Strings{"x", "z"});
  EXPECT_EQ(b, (Strings{"x", "x", "z"}));
  // An empty allowed list means that nothing is allowed, not that the filter is off.
  retain_strings_in_list(b, Strings{});
  EXPECT_TRUE(b.empty());
}

TEST(RowFilters, BatchNumberPresentAndNotEmpty) {
  const std::vector<Json> rows = {
      {{"batch_number", nullptr}}, {{"batch_number", ""}}, {{"batch_number", " "}},
      {{"batch_number", false}},   {{"batch_number", 0}},  Json::object(),
      {{"batch_number", "L1"}},
  };
  auto kept = rows_with_batch_number(rows);
  // Of the seven rows, null, "" and the missing field are dropped. The space, false, 0 and L1
  // pass, since each has a non-empty text.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0], &rows[2]);
  EXPECT_EQ(kept[1], &rows[3]);
  EXPECT_EQ(kept[2], &rows[4]);
  EXPECT_EQ(kept[3], &rows[6]);
}

TEST(RowFilters, RowsWithoutCode) {
  const std::vector<Json> rows = {{{"code", "A"}}, {{"code", ""}}, {{"code", nullptr}}, Json::object(),
                                  {{"code", 0}}};
  auto none = rows_without_code(rows);
  // The row with code 0 is left out: its code reads as "0", which is not empty.
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[0], &rows[1]);
  EXPECT_EQ(none[2], &rows[3]);
}

TEST(RowFilters, CodeSetKeepsTheLaterRowOfACode) {
  auto set = code_set_of_rows({{{"code", "A"}, {"n", 1}},
                               {{"code", "B"}, {"n", 2}},
                               {{"code", "A"}, {"n", 3}},
                               {{"n", 4}},
                               {{"code", 5}, {"n", 5}}});
  // Five rows make four keys: A (twice, the later n of 3 wins), B, "" for the row without a code,
  // and "5" from the number 5.
  ASSERT_EQ(set.size(), 4u);
  EXPECT_EQ(set.at("A")["n"], 3);
  EXPECT_EQ(set.at("")["n"], 4);
  EXPECT_EQ(set.at("5")["n"], 5);
}

TEST(RowFilters, MobileScanPayloads) {
  const std::vector<Json> messages = {
      {{"type", "mobile_scan"}, {"payload", {{"code", "1"}}}},
      {{"type", "MOBILE_SCAN"}, {"payload", 1}},
      {{"payload", 2}},
      {{"type", "mobile_scan"}},
      Json("mobile_scan"),
  };
  // The type must match in case, and a bare text is no message. The fourth message matches without
  // a payload, so it adds null and is not skipped.
  EXPECT_EQ(mobile_scan_payloads(messages), (std::vector<Json>{{{"code", "1"}}, nullptr}));
}

}  // namespace
}  // namespace kestov
