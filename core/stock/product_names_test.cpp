/*
 * Checks how lines are completed from the product cards by comparing the whole list as text, so
 * that a field added or changed by mistake also fails the test.
 */
#include "core/stock/product_names.h"

#include "core/stock/stock_test_support.h"

namespace kestov {
namespace {

using testing_support::StockTest;

class ProductNames : public StockTest {};

TEST_F(ProductNames, FillsNamesAndMissingPricesFromTheCards) {
  exec("INSERT INTO products (code, name, name_en, cost_price, selling_price, unit_price) VALUES "
       "('A', 'أ', 'ALPHA', 3.5, 12.0, 0), ('B', 'ب', '', 0, 0, 7.25), ('C', 'ج', '', 0, 0, 0)");
  // The texts 0 and abc both count as missing prices. The first takes the card's 3.5; the second
  // stays, because card B has a cost of 0 and so nothing to give. B's selling price falls back to
  // the unit price of 7.25, and C's zeros add no field.
  std::vector<JsonRow> lines = {
      Json{{"product_code", "A"}, {"product_name", "old"}, {"cost_price", "0"}, {"selling_price", 0}, {"batch_number", " ab1 "}},
      Json{{"product_code", " A "}, {"cost_price", 2}, {"selling_price", "9"}, {"batch_number", 12}},
      Json{{"product_code", "B"}, {"product_name", ""}, {"cost_price", "abc"}, {"batch_number", nullptr}},
      Json{{"product_code", "C"}, {"product_name", "kept"}, {"selling_price", 1}},
      Json{{"product_code", "NONE"}, {"batch_number", "x"}},
  };
  ASSERT_TRUE(product_prices_for_codes(db(), lines).ok());
  EXPECT_EQ(Json(lines).dump(),
            R"([{"product_code":"A","product_name":"ALPHA","cost_price":3.5,"selling_price":12,"batch_number":"AB1"},)"
            R"({"product_code":" A ","cost_price":2,"selling_price":"9","batch_number":"12","product_name":"ALPHA"},)"
            R"({"product_code":"B","product_name":"ب","cost_price":"abc","batch_number":null,"selling_price":7.25},)"
            R"({"product_code":"C","product_name":"kept","selling_price":1},)"
            R"({"product_code":"NONE","batch_number":"X"}])");
  // An empty list must succeed and not end in a query without codes.
  std::vector<JsonRow> none;
  EXPECT_TRUE(product_prices_for_codes(db(), none).ok());
}

}  // namespace
}  // namespace kestov
