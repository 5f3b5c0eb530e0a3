/*
 * Pins down row lookup, sums, key collection, in-place filtering and single-value reads with small
 * literal rows. Each test builds its own rows, so the tests share no state and run in any order.
 * Where a function returns or keeps pointers, the expected value is the address of a row, which
 * proves both which row was picked and that it was not copied. Many rows mix numbers with numeric
 * texts, or leave fields out, to hold the reading rules in place.
 */
#include "core/util/row_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestov {
namespace {

// Only the row side is normalised. " lot7 " becomes LOT7 and wins over the exact LOT7 at index 3
// because it comes first, while an argument of "lot7" can match nothing.
TEST(FindRow, ByTrimmedUpperCasedBatch) {
  const std::vector<Json> rows = {{{"batch_number", "LOT1"}}, {{"batch_number", " lot7 "}},
                                  {{"batch_number", 7}}, {{"batch_number", "LOT7"}}};
  EXPECT_EQ(find_row_by_batch_number(rows, "LOT7"), &rows[1]);
  EXPECT_EQ(find_row_by_batch_number(rows, "7"), &rows[2]);
  EXPECT_EQ(find_row_by_batch_number(rows, "lot7"), nullptr);  // the caller upper-cases
  EXPECT_EQ(find_row_by_batch_number(rows, "X"), nullptr);
}

// Index 3 is the first hit: 0 < 0, 5 < 5 and 6 < 5 fail, then the text "4" compares as a number
// and 4 < 5 holds. Index 4 would match too but comes later.
TEST(FindRow, CountedBelowSystem) {
  const std::vector<Json> rows = {
      Json::object(),                                 // 0 is not less than 0
      {{"counted_qty", 5}, {"system_qty", 5}},
      {{"counted_qty", 6}, {"system_qty", "5"}},
      {{"counted_qty", "4"}, {"system_qty", 5}},
      {{"counted_qty", 0}, {"system_qty", 9}},
  };
  EXPECT_EQ(find_row_counted_below_system(rows), &rows[3]);
  EXPECT_EQ(find_row_counted_below_system(std::span<const Json>(rows).first(3)), nullptr);
}

TEST(Sums, CountedValueOverRows) {
  const std::vector<Json> rows = {
      {{"counted_qty", 2}, {"cost_price", 1.5}, {"selling_price", "3"}},
      {{"counted_qty", "4"}, {"cost_price", "0.25"}},  // no selling price: adds nothing to the sale sum
      {{"cost_price", 100}},                           // no quantity
  };
  // 2 x 1.5 + 4 x 0.25 + 0 x 100 = 4; the sale sum is 2 x 3 = 6, as the other two rows add 0.
  EXPECT_DOUBLE_EQ(sum_counted_cost_value(rows), 4.0);
  EXPECT_DOUBLE_EQ(sum_counted_sale_value(rows), 6.0);
  EXPECT_EQ(sum_counted_cost_value({}), 0.0);
  EXPECT_EQ(sum_counted_sale_value({}), 0.0);
}

TEST(KeySets, CodesAndProductBatchKeys) {
  TextSet codes = {"old"};
  collect_code_set(std::vector<Json>{{{"code", "A"}}, {{"code", 12}}, Json::object()}, codes);
  EXPECT_EQ(codes, (TextSet{"old", "A", "12", ""}));

  TextSet keys;
  collect_code_batch_keys(std::vector<Json>{{{"product_code", "A"}, {"batch_number", "BC"}},
                                            {{"product_code", "AB"}, {"batch_number", "C"}}},
                          keys);
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.count(code_batch_key("A", "BC")));
  // The length 4 is needed because a plain C string would end at the zero byte. The escape ends
  // before B only because B is no octal digit; a batch starting with 0 to 7 would be swallowed
  // into it.
  EXPECT_EQ(code_batch_key("A", "BC"), std::string("A\0BC", 4));
}

// Three rows give two keys. The row without a name still makes an entry, so a present key may hold
// null.
TEST(KeySets, StoreNamesLaterRowWins) {
  StoreNameMap names;
  collect_store_names(std::vector<Json>{{{"store_no", "ST-001"}, {"store_name", "a"}},
                                        {{"store_no", "ST-002"}},
                                        {{"store_no", "ST-001"}, {"store_name", "b"}}},
                      names);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at("ST-001"), "b");
  EXPECT_TRUE(names.at("ST-002").is_null());
}

TEST(FirstCountedAt, SmallestNonEmptyText) {
  const std::vector<Json> rows = {{{"first_counted_at", "2024-05-02 10:00:00"}},
                                  {{"first_counted_at", ""}},
                                  Json::object(),
                                  {{"first_counted_at", "2024-05-01 23:59:59"}}};
  EXPECT_EQ(min_first_counted_at(rows, "2024-05-03 00:00:00"), "2024-05-01 23:59:59");
  // Leaving out the first row changes nothing: the empty text and the missing field are passed
  // over, and the last row is still earlier than the start text.
  EXPECT_EQ(min_first_counted_at(std::span<const Json>(rows).subspan(1), "2024-05-02 00:00:00"),
            "2024-05-01 23:59:59");
  EXPECT_EQ(min_first_counted_at({}, ""), "");
  // The empty start text is the smallest of all: callers use it only when no row has a value.
  EXPECT_EQ(min_first_counted_at(rows, ""), "");
}

// The row with "" and the row with no code both survive, so the emptiness test has to come before
// the set lookup.
TEST(RetainRows, NewCodeKeepsEmptyCodesEvenWhenTheSetHoldsTheEmptyText) {
  const std::vector<Json> rows = {{{"code", "A"}}, {{"code", ""}}, {{"code", "B"}}, Json::object()};
  std::vector<const Json*> refs = {&rows[0], &rows[1], &rows[2], &rows[3]};
  retain_rows_new_code(refs, TextSet{"A", ""});
  EXPECT_EQ(refs, (std::vector<const Json*>{&rows[1], &rows[2], &rows[3]}));
}

// One known name is enough to drop a row without a code: the fourth row has a new name but goes
// because of its name_ar.
TEST(RetainRows, CodeOrNewName) {
  const std::vector<Json> rows = {
      {{"code", "X1"}, {"name", "Known"}},                          // a code: kept
      {{"name_en", " Known "}},                                      // known after trimming: dropped
      {{"name", ""}, {"name_en", ""}, {"name_ar", ""}},              // all empty: kept
      {{"name", "New"}, {"name_ar", "\u0645\u0639\u0631\u0648\u0641"}},  // known Arabic name: dropped
      {{"name", "New"}},                                             // kept
      {{"code", " "}, {"name", "Known"}},                            // a code of a space counts
  };
  std::vector<const Json*> refs;
  for (const Json& r : rows) refs.push_back(&r);
  retain_rows_code_or_new_name(refs, TextSet{"Known", "\u0645\u0639\u0631\u0648\u0641"});
  EXPECT_EQ(refs, (std::vector<const Json*>{&rows[0], &rows[2], &rows[4], &rows[5]}));
}

// Truncation comes before the range test: -0.5 becomes 0 and gives c0, whereas -1 stays negative
// and gives null. The text "abc" reads as 0, and 3 equals the cell count, so it is just outside.
TEST(MappedCell, IndexFromTheMapping) {
  const std::vector<Json> cells = {"c0", "c1", "c2"};
  const Json mapping = {{"neg", -1}, {"end", 3}, {"text", "2"}, {"frac", 2.9},
                        {"zero", 0}, {"junk", "abc"}, {"neg_frac", -0.5}};
  struct Case {
    const char* field;
    Json expected;
  } cases[] = {
      {"neg", nullptr}, {"end", nullptr},  {"missing", nullptr}, {"text", "c2"},
      {"frac", "c2"},   {"zero", "c0"},    {"junk", "c0"},       {"neg_frac", "c0"},
  };
  for (const Case& c : cases) EXPECT_EQ(mapped_cell(mapping, cells, c.field), c.expected) << c.field;
  EXPECT_TRUE(mapped_cell(Json::array({0}), cells, "code").is_null());
  EXPECT_TRUE(mapped_cell(mapping, {}, "zero").is_null());
  // Converting a double that does not fit an integer type is undefined in C++, so the range has to
  // be settled before the conversion.
  EXPECT_TRUE(mapped_cell(Json{{"big", 1e300}}, cells, "big").is_null());
}

TEST(FirstOfListOrField, ListFirstElseField) {
  EXPECT_EQ(first_of_list_or_field({{"barcode_list", {"b1", "b2"}}, {"barcode", "b"}}, "barcode_list",
                                   "barcode"),
            "b1");
  EXPECT_EQ(first_of_list_or_field({{"barcode_list", Json::array()}, {"barcode", "b"}}, "barcode_list",
                                   "barcode"),
            "b");
  // A text under the list key does not count as a list, so the single field is used.
  EXPECT_EQ(first_of_list_or_field({{"gtin_list", "not a list"}, {"gtin", 5}}, "gtin_list", "gtin"), 5);
  EXPECT_TRUE(first_of_list_or_field(Json::object(), "gtin_list", "gtin").is_null());
}

TEST(GetCloned, CopyOrNull) {
  Json body = {{"fields", {"a", "b"}}};
  Json copy = get_cloned(body, "fields");
  // Changing the source after the copy shows that the two share no storage.
  body["fields"].push_back("c");
  EXPECT_EQ(copy, Json::array({"a", "b"}));
  EXPECT_TRUE(get_cloned(body, "columns").is_null());
  EXPECT_TRUE(get_cloned(Json::array(), "fields").is_null());
}

}  // namespace
}  // namespace kestov
