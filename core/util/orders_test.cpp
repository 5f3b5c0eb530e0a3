/*
 * Pins down the orders that the sort functions promise, ties included. Most row tests give each
 * row a tag, sort the list and compare the tags with the expected sequence, so a failure shows
 * which input row went astray. The remaining tests compare pairs, texts, scores or whole rows
 * directly.
 */
#include "core/util/orders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestov {
namespace {

// The `tag` of each row, in list order: tells which input row ended up where.
std::vector<std::string> tags(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  // The object check comes first because the id test also sorts a bare string, which has no tag to
  // read.
  for (const Json& r : rows) out.push_back(r.is_object() ? r.value("tag", "?") : "?");
  return out;
}

Json row_with(const char* tag, const char* key, Json value) {
  Json r = {{"tag", tag}};
  r[key] = std::move(value);
  return r;
}

TEST(RowOrders, IdsLargestFirstWithUnreadableIdsAsZeroInArrivalOrder) {
  std::vector<Json> rows = {
      Json{{"tag", "missing"}},
      row_with("neg", "id", -3),
      row_with("null", "id", nullptr),
      row_with("text12", "id", "12"),
      row_with("abc", "id", "abc"),
      row_with("12.9", "id", 12.9),
      row_with("five", "id", 5),
      Json("not an object"),
  };
  // "12" and 12.9 both count as 12 and keep their arrival order; the four rows without a readable
  // id count as 0 and so land between 5 and -3.
  sort_rows_by_id_desc(rows);
  EXPECT_EQ(tags(rows), (std::vector<std::string>{"text12", "12.9", "five", "missing", "null", "abc",
                                                  "?", "neg"}));
}

TEST(RowOrders, CodeOrderIsNumberThenText) {
  std::vector<Json> rows = {
      row_with("10A", "code", "10A"), row_with("9", "code", "9"),   row_with("A1", "code", "A1"),
      row_with("10", "code", "10"),   row_with("empty", "code", ""), row_with("-5", "code", "-5"),
      row_with(" 7", "code", " 7"),   row_with("7", "code", 7),     Json{{"tag", "none"}},
  };
  // " 7" and 7 share the number 7, so the text decides: a space (0x20) sorts before the digit
  // (0x37).
  stable_sort_rows_by_code(rows);
  // The missing code and the empty one both read as "" and number 0: arrival order decides.
  EXPECT_EQ(tags(rows), (std::vector<std::string>{"-5", "empty", "none", "A1", " 7", "7", "9", "10",
                                                  "10A"}));
}

TEST(RowOrders, ProductCodeLessIsAStrictOrder) {
  const Json a = {{"code", "10"}};
  const Json b = {{"code", "10A"}};
  const Json c = {{"code", 10}};
  // Both codes have the number 10, so only the text comparison can tell them apart.
  EXPECT_TRUE(product_code_less(a, b));
  EXPECT_FALSE(product_code_less(b, a));
  EXPECT_FALSE(product_code_less(a, c));  // the number 10 and the text 10 are equal
  EXPECT_FALSE(product_code_less(c, a));
  EXPECT_FALSE(product_code_less(a, a));
}

TEST(TextOrder, BytewiseCodePointOrder) {
  std::vector<std::string> texts = {"a", "\u0627", "Z", "", "ab", "\u00E9", "A"};
  // The accented letter starts with byte 0xC3 and the Arabic one with 0xD8, so both follow ASCII
  // only if bytes compare as unsigned.
  stable_sort_strings(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"", "A", "Z", "a", "ab", "\u00E9", "\u0627"}));
}

TEST(ScoreOrder, HighestFirstAndTiesKeepTheirOrder) {
  std::vector<ScoredMatch> m = {{Json("a"), 50}, {Json("b"), 90}, {Json("c"), 50},
                                {Json("d"), -4}, {Json("e"), 90}};
  stable_sort_matches_by_score(m);
  std::string order;
  for (auto& [row, score] : m) order += row.get<std::string>();
  // The two 90s come out as b, e and the two 50s as a, c, each pair in input order, with -4 last.
  EXPECT_EQ(order, "beacd");
}

TEST(RowOrders, EmptyAndSingleListsStayAsTheyAre) {
  std::vector<Json> none;
  sort_rows_by_id_desc(none);
  stable_sort_rows_by_code(none);
  EXPECT_TRUE(none.empty());
  // Neither value is a number, yet a single row must come back unchanged.
  std::vector<Json> one = {Json{{"id", "x"}, {"code", "q"}}};
  sort_rows_by_id_desc(one);
  stable_sort_rows_by_code(one);
  EXPECT_EQ(one[0], (Json{{"id", "x"}, {"code", "q"}}));
}

}  // namespace
}  // namespace kestov
