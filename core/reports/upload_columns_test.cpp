/*
 * Feeds small sheets to stock_upload_detect and checks which row it takes as the header and which
 * column it gives each field. A table of cases drives one parameterised test, and two separate
 * tests cover the key order of the answer and a very wide header. Expected columns follow from the
 * match weights, where a whole-cell match outranks words found inside a longer cell.
 */
#include "core/reports/upload_columns.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace kestov {
namespace {

Json Row(std::vector<Json> cells) { return Json(cells); }

// The text in what is also turned into the test's name, so it must stay distinct from the others
// even after punctuation becomes underscores.
struct DetectCase {
  const char* what;
  std::vector<Json> rows;
  int64_t header;
  std::map<std::string, int64_t> columns;  // fields not listed must be -1
};

class StockUploadDetect : public ::testing::TestWithParam<DetectCase> {};

TEST_P(StockUploadDetect, FindsHeaderRowAndOneColumnPerField) {
  const DetectCase& c = GetParam();
  Json answer = stock_upload_detect(c.rows);
  EXPECT_EQ(answer["header_row_idx"], c.header);
  const Json& col = answer["col_idx"];
  // All nine fields are checked, so a column given to a field the case does not list fails too.
  for (const char* field : {"code", "name", "cost", "sale", "expiry", "qty", "batch", "barcode", "batch_val"}) {
    auto it = c.columns.find(field);
    EXPECT_EQ(col[field], it == c.columns.end() ? -1 : it->second) << field;
  }
}

// Puts the header at index titles, for titles of 1 or more: one text row, titles - 1 blank rows,
// the header, then a data row. The text row holds no header marker, so it cannot be taken itself.
std::vector<Json> TitleRowsThen(int titles, Json header) {
  std::vector<Json> rows;
  rows.push_back(Row({"Pharmacy stock report", nullptr}));
  for (int i = 1; i < titles; ++i) rows.push_back(Row({nullptr}));
  rows.push_back(std::move(header));
  rows.push_back(Row({"1001", "Panadol", "B1", "2026-01-01", 5}));
  return rows;
}

// Many cases turn on a cell that fits two fields. "Batch Value" is an exact batch_val, 10^12 +
// 10^9 + 11 x 10^6, but only contains "batch", 10^9 + 5 x 10^6; as a column serves one field,
// batch stays -1. "Barcode" contains "code" in the same way. In the price case neither "price" nor
// "selling price" holds a sale word, so column 2 is taken.
const DetectCase CASES[] = {
    {"nothing sent", {}, 0, {}},
    {"rows that are not arrays", {Json("Code"), Json(5)}, 0, {}},
    {"plain first row",
     {Row({"Code", "Name", "Batch", "Expiry", "Qty"}), Row({"1", "A", "B", "2026-01-01", 3})},
     0,
     {{"code", 0}, {"name", 1}, {"batch", 2}, {"expiry", 3}, {"qty", 4}}},
    {"English export with title rows",
     [] {
       auto rows = TitleRowsThen(4, Row({"Product Ref", "Product Name", "Batch", "Expiry Date", "Quantity", "Cost Price",
                                         "Product Sales Price", "Batch Value", "GTIN"}));
       rows[1] = Row({"Product list"});  // one marker only: not the header
       return rows;
     }(),
     4,
     {{"code", 0}, {"name", 1}, {"batch", 2}, {"expiry", 3}, {"qty", 4}, {"cost", 5}, {"sale", 6}, {"batch_val", 7},
      {"barcode", 8}}},
    {"a title line with two markers is taken",
     {Row({"Report"}), Row({"Product price list"}), Row({"Code", "Name"})},
     1,
     {}},
    {"a header below row 25 is not seen",
     [] {
       // The header lands at index 30, past the 25 rows looked at, though its two markers would
       // qualify it. Row 0 is the fallback, and its "x" names no field.
       std::vector<Json> rows(30, Row({"x"}));
       rows.push_back(Row({"Code", "Batch", "Expiry"}));
       return rows;
     }(),
     0,
     {}},
    {"Arabic export",
     {Row({"تقرير المخزون"}), Row({}),
      Row({"كود الصنف", "اسم الصنف", "رقم التشغيلة", "تاريخ الصلاحية", "الكمية", "سعر التكلفة", "سعر البيع", "الباركود"})},
     2,
     {{"code", 0}, {"name", 1}, {"batch", 2}, {"expiry", 3}, {"qty", 4}, {"cost", 5}, {"sale", 6}, {"barcode", 7}}},
    // The same word inside a longer header names a weaker claim than the whole header.
    {"cost price in Arabic is the cost, not the sale", {Row({"سعر التكلفة"})}, 0, {{"cost", 0}}},
    {"cost per unit in Arabic is still the cost", {Row({"سعر التكلفة للوحدة", "سعر"})}, 0, {{"cost", 0}, {"sale", 1}}},
    {"batch value is never the batch", {Row({"Batch Value"})}, 0, {{"batch_val", 0}}},
    {"batch value beside the batch", {Row({"Batch Value", "Batch"})}, 0, {{"batch_val", 0}, {"batch", 1}}},
    {"total cost in Arabic is the batch value", {Row({"إجمالي التكلفة", "الكمية"})}, 0, {{"batch_val", 0}, {"qty", 1}}},
    {"a barcode column left of the code column",
     {Row({"Barcode", "Code", "Name"})},
     0,
     {{"barcode", 0}, {"code", 1}, {"name", 2}}},
    {"a barcode column without a code column", {Row({"Barcode", "Name"})}, 0, {{"barcode", 0}, {"name", 1}}},
    {"price words", {Row({"Price", "Selling Price", "Sales Price"})}, 0, {{"sale", 2}}},
    {"wholesale contains sale", {Row({"Wholesale"})}, 0, {{"sale", 0}}},
    {"letter case and spaces", {Row({"  QTY ", "code"})}, 0, {{"qty", 0}, {"code", 1}}},
    {"zero and false cells count as empty", {Row({0, false, "Qty"})}, 0, {{"qty", 2}}},
};

INSTANTIATE_TEST_SUITE_P(Sheets, StockUploadDetect, ::testing::ValuesIn(CASES),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p) {
                             // Test names may hold only letters, digits and underscores. The cast
                             // is needed because isalnum is undefined for negative char values.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// The answer puts cost before sale, while the field table that settles ties has sale first; the
// dumped text pins the answer's own order.
TEST(StockUploadDetectAnswer, KeysInAnswerOrder) {
  Json answer = stock_upload_detect({});
  EXPECT_EQ(answer.dump(),
            R"({"header_row_idx":0,"col_idx":{"code":-1,"name":-1,"cost":-1,"sale":-1,"expiry":-1,"qty":-1,)"
            R"("batch":-1,"barcode":-1,"batch_val":-1}})");
}

TEST(StockUploadDetectAnswer, AVeryWideHeaderRowStillFindsItsFields) {
  // Every "Batch" cell is an exact match, so the column number subtracted from the weight decides
  // and column 0 wins. Each field keeps at most its nine best columns, so the search runs over 9 +
  // 1 + 1 = 11 candidates instead of 5000.
  std::vector<Json> header(5000, "Batch");
  header[4321] = "Qty";
  header[4999] = "Product Code";
  // The inner Json makes the cells one row; passing header itself would mean 5000 rows that are
  // not arrays.
  Json answer = stock_upload_detect(std::vector<Json>{Json(header)});
  EXPECT_EQ(answer["col_idx"]["batch"], 0);
  EXPECT_EQ(answer["col_idx"]["qty"], 4321);
  EXPECT_EQ(answer["col_idx"]["code"], 4999);
}

}  // namespace
}  // namespace kestov
