/*
 * Feeds sheet rows through stock_upload_rows and checks which lines reach the staging table or the
 * general stock. The fixture adds two product cards, and its Upload helper sends rows built by
 * Sheet under the mapping from Columns. The tests look at staging and clearing, the direct path,
 * the reduction of upload ids, the reading and completing of single rows, stored number types and
 * loose mappings. sheet_number is tested on its own at the end.
 */
#include "core/reports/upload_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/reports/report_test_support.h"

namespace kestov {
namespace {

using testing_support::ProductSpec;
using testing_support::StockSpec;

// The column mapping the browser sends for a sheet laid out as the cells below.
Json Columns() {
  // The indexes must stay in step with the cell order in Sheet; moving a cell in one without the
  // other makes the tests read the wrong field.
  return Json{{"code", 0}, {"name", 1}, {"batch", 2}, {"expiry", 3}, {"qty", 4},
              {"cost", 5}, {"sale", 6}, {"barcode", 7}, {"batch_val", 8}};
}

// One sheet row: code, name, batch, expiry, qty, cost, sale, barcode, batch value.
Json Sheet(Json code, Json name = "", Json batch = "", Json expiry = "", Json qty = 0, Json cost = 0, Json sale = 0,
           Json barcode = "", Json batch_value = nullptr) {
  // The batch value defaults to null rather than 0, so by default no cost is derived from it.
  return Json::array({code, name, batch, expiry, qty, cost, sale, barcode, batch_value});
}

// Holds a database with two cards, chosen so that each lacks something the completion has to work
// around.
class StockUploadRows : public testing_support::ReportDb {
 protected:
  void SetUp() override {
    ReportDb::SetUp();
    // A card with an English name, a cost, and a unit price but no selling price.
    AddProduct({.code = "P1", .name = "بنادول", .name_en = "Panadol Extra", .barcode = "6221234567890",
                .cost_price = 2.75, .selling_price = 0, .unit_price = 5});
    // A card without an English name.
    AddProduct({.code = "P2", .name = "Brufen", .name_en = "", .selling_price = 9});
  }

  // By default a call is a first chunk with replace on, so a test that wants to keep earlier rows
  // has to say so.
  Json Upload(std::vector<Json> rows, const std::string& upload_id, bool is_first = true, bool replace = true,
              Json col_idx = Columns()) {
    auto r = stock_upload_rows(db(), rows, col_idx, replace, is_first, upload_id);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }

  std::vector<JsonRow> Staged(const std::string& id) {
    // Ordered by id, which gives the lines back in the order they were inserted.
    return Rows("SELECT product_code, product_name, barcode, batch_number, expiry_date, system_qty, cost_price, "
                "selling_price, item_type, store_no FROM inventory_upload_staging WHERE upload_id = ? ORDER BY id",
                {id});
  }
};

// Replace is on here, yet OLD must survive, because a staged chunk does not touch the general
// stock.
TEST_F(StockUploadRows, StagedChunkLeavesTheGeneralStockAlone) {
  AddStock({.product_code = "OLD", .system_qty = 4});
  Json answer = Upload({Sheet("P9", "X", "B1", "", 3), Sheet("P8", "Y", "B2", "", 1)}, "up-1");
  // The full text is compared, which fixes the order of the fields as well as their values.
  EXPECT_EQ(answer.dump(), R"({"success":true,"added_count":2,"store_no":"GENERAL","upload_id":"up-1"})");
  EXPECT_EQ(StagedRows("up-1"), 2);
  EXPECT_EQ(GeneralRows(), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inventory_records WHERE product_code = 'OLD'"), 1);
}

TEST_F(StockUploadRows, FirstChunkDropsEarlierRowsOfTheSameIdAndStaleUploads) {
  Upload({Sheet("A"), Sheet("B")}, "same");
  // One row is two days old and one is new, on either side of the one-day limit.
  Exec("INSERT INTO inventory_upload_staging (upload_id, store_no, product_code, created_at) "
       "VALUES ('stale', 'GENERAL', 'Z', datetime('now', '-2 day')), ('fresh', 'GENERAL', 'Z', CURRENT_TIMESTAMP)");
  Upload({Sheet("C")}, "same", /*is_first=*/false);
  // A and B from the first call plus C from this one.
  EXPECT_EQ(StagedRows("same"), 3);
  EXPECT_EQ(StagedRows("stale"), 1);  // a later chunk removes nothing

  // A first chunk under a known id starts over: A, B and C go and only D remains, while the upload
  // "fresh" is left alone.
  Upload({Sheet("D")}, "same", /*is_first=*/true);
  EXPECT_EQ(StagedRows("same"), 1);
  EXPECT_EQ(StagedRows("stale"), 0);
  EXPECT_EQ(StagedRows("fresh"), 1);
}

TEST_F(StockUploadRows, DirectPathReplacesOnlyWithAUsableRow) {
  AddStock({.product_code = "OLD", .system_qty = 4});
  // Nothing usable: the general stock must not be emptied.
  Json none = Upload({Sheet("NaN"), Json::array({nullptr, nullptr})}, "");
  // The answer is still a success, with a count of 0 and no upload_id field.
  EXPECT_EQ(none.dump(), R"({"success":true,"added_count":0,"store_no":"GENERAL"})");
  EXPECT_EQ(GeneralRows(), 1);

  // A first chunk without replace adds P9 beside OLD.
  Upload({Sheet("P9", "X", "", "", 2)}, "", /*is_first=*/true, /*replace=*/false);
  EXPECT_EQ(GeneralRows(), 2);  // appended

  // Two equal rows stay two lines. It also shows that the stock is emptied once: clearing before
  // each line would leave a single row.
  Upload({Sheet("P7", "Y", "", "", 1), Sheet("P7", "Y", "", "", 1)}, "", /*is_first=*/true, /*replace=*/true);
  EXPECT_EQ(GeneralRows(), 2);  // replaced by the two lines of this chunk, not merged
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inventory_records WHERE product_code = 'P7' AND store_no = 'GENERAL'"), 2);

  // Replace is set but the chunk is not the first, so the two P7 lines stay and P6 makes three.
  Upload({Sheet("P6")}, "", /*is_first=*/false, /*replace=*/true);
  EXPECT_EQ(GeneralRows(), 3);  // a later chunk appends
}

TEST_F(StockUploadRows, UploadIdKeepsOnlyIdCharacters) {
  // The slash is dropped and the text around it joins up; the id is not cut off there.
  EXPECT_EQ(Upload({Sheet("A")}, "up-1/abc")["upload_id"], "up-1abc");
  // Seventy allowed characters, six more than are kept.
  const std::string seventy(70, 'x');
  EXPECT_EQ(Upload({Sheet("A")}, seventy)["upload_id"], std::string(64, 'x'));
  // Arabic letters, spaces and dots keep nothing: the direct path.
  Json direct = Upload({Sheet("A")}, "رفع . ملف");
  // No upload_id in the answer and one row in the general stock together show that the direct path
  // was taken.
  EXPECT_FALSE(direct.contains("upload_id"));
  EXPECT_EQ(GeneralRows(), 1);
}

// One row of the table below: the sheet row sent and the staged line it should become.
struct LineCase {
  const char* what;
  Json row;
  // Expected staged line; an empty code means the row is skipped.
  std::string code, name, barcode, batch, expiry;
  double qty, cost, sale;
};

// Each case sends one row. Where a card is involved, P1 brings an English name, a barcode, cost
// 2.75 and, for want of a selling price, its unit price 5; P2 brings selling price 9.
TEST_F(StockUploadRows, RowsBecomeLinesCompletedFromTheirCards) {
  const LineCase cases[] = {
      {"code cell as a number", Sheet(123, "Aspirin", "b1", "2026-01", 2), "123", "Aspirin", "", "B1", "2026-01", 2, 0, 0},
      {"code written with .0", Sheet("123.0", "Aspirin"), "123", "Aspirin", "", "", "", 0, 0, 0},
      {"code in scientific notation", Sheet("6.22123456789E+12"), "6221234567890", "", "", "", "", 0, 0, 0},
      {"empty-cell words are no code", Sheet("None", "Aspirin"), "", "", "", "", "", 0, 0, 0},
      {"code and barcode missing", Sheet(nullptr, "Aspirin", "B", "", 5), "", "", "", "", "", 0, 0, 0},
      {"empty code found by its barcode",
       Sheet("", "Sheet name", "", "", 1, 0, 0, "6221234567890"), "P1", "Panadol Extra", "6221234567890", "", "", 1, 2.75, 5},
      {"unknown code found by its barcode",
       Sheet("X-9", "", "", "", 1, 0, 0, "6221234567890"), "P1", "Panadol Extra", "6221234567890", "", "", 1, 2.75, 5},
      {"unknown code and unknown barcode keep the sheet",
       Sheet("X-9", "Sheet name", "", "", 1, 3, 4, "999"), "X-9", "Sheet name", "999", "", "", 1, 3, 4},
      {"empty code with an unknown barcode is skipped", Sheet("", "n", "", "", 1, 0, 0, "999"), "", "", "", "", "", 0, 0, 0},
      {"thousands separator is no number", Sheet("Q", "", "", "", "1,250"), "Q", "", "", "", "", 0, 0, 0},
      {"Arabic-Indic digits are no number", Sheet("Q", "", "", "", "١٢"), "Q", "", "", "", "", 0, 0, 0},
      {"negative quantity stays", Sheet("Q", "", "", "", -3), "Q", "", "", "", "", -3, 0, 0},
      {"a boolean quantity is 0", Sheet("Q", "", "", "", true), "Q", "", "", "", "", 0, 0, 0},
      {"hexadecimal text", Sheet("Q", "", "", "", "0x10"), "Q", "", "", "", "", 16, 0, 0},
      {"batch value over the quantity", Sheet("Q", "", "", "", 8, 0, 0, "", 100), "Q", "", "", "", "", 8, 12.5, 0},
      {"batch value rounded to cents", Sheet("Q", "", "", "", 3, 0, 0, "", "100"), "Q", "", "", "", "", 3, 33.33, 0},
      {"batch value without a quantity", Sheet("Q", "", "", "", 0, 0, 0, "", 100), "Q", "", "", "", "", 0, 100, 0},
      {"a sheet cost wins over the batch value", Sheet("Q", "", "", "", 8, 4, 0, "", 100), "Q", "", "", "", "", 8, 4, 0},
      {"unreadable batch value, then the card", Sheet("P1", "", "", "", 2, 0, 0, "", "abc"), "P1", "Panadol Extra",
       "6221234567890", "", "", 2, 2.75, 5},
      {"card name_en replaces the sheet name", Sheet("P1", "Sheet name", "", "", 1, 1, 1), "P1", "Panadol Extra",
       "6221234567890", "", "", 1, 1, 1},
      {"card without name_en keeps the sheet name", Sheet("P2", "Sheet name"), "P2", "Sheet name", "", "", "", 0, 0, 9},
      {"no sheet name takes the card name", Sheet("P2", "  "), "P2", "Brufen", "", "", "", 0, 0, 9},
      {"batch trimmed and upper-cased, expiry as written", Sheet("Q", "", "  ab12 ", " 2026-05-01 00:00:00 "), "Q", "",
       "", "AB12", "2026-05-01 00:00:00", 0, 0, 0},
      {"a row of empty texts has no code", Sheet("", "", "", "", ""), "", "", "", "", "", 0, 0, 0},
  };
  for (const LineCase& c : cases) {
    // Names the case in a failure message, since all of them share the same expectations.
    SCOPED_TRACE(c.what);
    // The same id serves each case: Upload sends a first chunk by default, which drops the line of
    // the case before.
    Json answer = Upload({c.row}, "case");
    auto staged = Staged("case");
    // A skipped row must neither be counted nor leave a line behind.
    if (c.code.empty()) {
      EXPECT_EQ(answer["added_count"], 0);
      EXPECT_TRUE(staged.empty());
      continue;
    }
    ASSERT_EQ(staged.size(), 1u);
    const Json& line = staged[0];
    EXPECT_EQ(line["product_code"], c.code);
    EXPECT_EQ(line["product_name"], c.name);
    EXPECT_EQ(line["barcode"], c.barcode);
    EXPECT_EQ(line["batch_number"], c.batch);
    EXPECT_EQ(line["expiry_date"], c.expiry);
    // Whole numbers are stored as integers, so the value is converted to double before comparing;
    // the tolerant comparison suits prices such as 33.33.
    EXPECT_DOUBLE_EQ(line["system_qty"].get<double>(), c.qty);
    EXPECT_DOUBLE_EQ(line["cost_price"].get<double>(), c.cost);
    EXPECT_DOUBLE_EQ(line["selling_price"].get<double>(), c.sale);
    EXPECT_EQ(line["item_type"], "medicine");
    EXPECT_EQ(line["store_no"], "GENERAL");
  }
}

// Checks the stored type and not just the value: 12 and 3 become integers, while 2.5 and 12.5 stay
// real, in either column.
TEST_F(StockUploadRows, WholeNumbersAreStoredAsIntegers) {
  Upload({Sheet("A", "", "", "", 12, 2.5), Sheet("B", "", "", "", 12.5, 3)}, "types");
  auto types = Rows("SELECT typeof(system_qty) AS q, typeof(cost_price) AS c FROM inventory_upload_staging "
                    "WHERE upload_id = 'types' ORDER BY id");
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0]["q"], "integer");
  EXPECT_EQ(types[0]["c"], "real");
  EXPECT_EQ(types[1]["q"], "real");
  EXPECT_EQ(types[1]["c"], "integer");
}

TEST_F(StockUploadRows, ColumnMappingReadsLoosely) {
  // No mapping object: no code, no barcode, nothing written.
  EXPECT_EQ(Upload({Sheet("A")}, "m", true, true, Json("x"))["added_count"], 0);
  // A null mapping behaves like the text one above: no cell is found, so the row has no code.
  EXPECT_EQ(Upload({Sheet("A")}, "m", true, true, Json())["added_count"], 0);
  // An index given as text selects that column; one past the row selects nothing.
  Json by_text = {{"code", "3"}, {"qty", 4}, {"name", 9}};
  // The code is taken from column 3, where the sheet helper normally puts the expiry, so "skip" in
  // column 0 is ignored. Column 9 lies past the nine cells, which leaves the name empty.
  Upload({Sheet("skip", "n", "b", "CODE3", 7)}, "m", true, true, by_text);
  auto staged = Staged("m");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0]["product_code"], "CODE3");
  EXPECT_EQ(staged[0]["product_name"], "");
  EXPECT_EQ(staged[0]["system_qty"], 7);
}

// A plain text, an object and an empty array all count as rows without cells. They are passed over
// without failing the chunk, and the row after them is still written.
TEST_F(StockUploadRows, RowsThatAreNotArraysAreSkipped) {
  Json answer = Upload({Json("A"), Json::object(), Json::array(), Sheet("B")}, "odd");
  EXPECT_EQ(answer["added_count"], 1);
}

// Covers blanks, exponents and values that are no number. "1e999" is too large for a double and
// "inf" is not finite, so both read as 0; an array gives 0 even when it holds a single number.
TEST(SheetNumber, ReadsCellsAsTheSheetMeansThem) {
  EXPECT_EQ(sheet_number(nullptr), 0);
  EXPECT_EQ(sheet_number(" 2.5 "), 2.5);
  EXPECT_EQ(sheet_number("  "), 0);
  EXPECT_EQ(sheet_number("1e3"), 1000);
  EXPECT_EQ(sheet_number("1e999"), 0);
  EXPECT_EQ(sheet_number("inf"), 0);
  EXPECT_EQ(sheet_number(true), 0);
  EXPECT_EQ(sheet_number(Json::array({5})), 0);
  EXPECT_EQ(sheet_number(-4), -4);
}

}  // namespace
}  // namespace kestov
