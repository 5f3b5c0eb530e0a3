/*
 * Checks the clearing of the general stock against a test database with two stores. Each test
 * fills the tables, calls general_stock_delete through Clear, and then looks at the answer as well
 * as at the rows that are left.
 */
#include "core/reports/general_stock_clear.h"

#include <gtest/gtest.h>

#include "core/reports/report_test_support.h"

namespace kestov {
namespace {

using testing_support::EntrySpec;
using testing_support::StockSpec;

class GeneralStockDelete : public testing_support::ReportDb {
 protected:
  void SetUp() override {
    ReportDb::SetUp();
    AddStore({.store_no = "ST-001", .name = "Main"});
    AddStore({.store_no = "ST-002", .name = "Fridge"});
  }
  // A failed call marks the test and gives a null Json, so the caller's checks on the answer fail
  // as well.
  Json Clear(const std::string& store) {
    auto r = general_stock_delete(ctx(), store);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
};

TEST_F(GeneralStockDelete, EmptiesTheStockAndKeepsWhatWasCountedInEveryStore) {
  for (int i = 0; i < 250; ++i) AddStock({.product_code = "P" + std::to_string(i), .system_qty = 1});
  AddEntry({.store_no = "ST-001", .product_code = "P1", .counted_qty = 3, .system_qty = 10});
  AddEntry({.store_no = "ST-002", .product_code = "P2", .counted_qty = 1, .system_qty = 5});
  AddEntry({.store_no = "ST-002", .product_code = "P3", .counted_qty = 0, .system_qty = 5});
  // NULL is a second form of "not counted" beside the 0 of P3; both lines must go.
  Exec("INSERT INTO stocktake_entries (store_no, product_code, counted_qty) VALUES ('ST-001', 'P4', NULL)");
  // This serial belongs to P3, whose line is deleted; the serial must stay all the same.
  Exec("INSERT INTO stocktake_scanned_serials (serial_number, product_code, store_no) VALUES ('S1', 'P3', 'ST-002')");

  Json answer = Clear("ST-002");
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["message"], "تم حذف المخزون العام (250 سطر). الكميات المجرودة محفوظة كما هي.");
  EXPECT_EQ(answer["store_details"]["store"]["store_no"], "ST-002");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inventory_records"), 0);
  auto lines = Rows("SELECT store_no, product_code, counted_qty, system_qty FROM stocktake_entries ORDER BY id");
  // Of four lines, P1 and P2 are left, one in each store, though the call named ST-002 alone.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["counted_qty"], 3.0);
  EXPECT_EQ(lines[0]["system_qty"], 0.0);
  EXPECT_EQ(lines[1]["store_no"], "ST-002");
  EXPECT_EQ(lines[1]["system_qty"], 0.0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM stocktake_trash"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM stocktake_scanned_serials"), 1);
}

TEST_F(GeneralStockDelete, AnEmptyStockSaysSoAndStillResetsTheLines) {
  AddEntry({.store_no = "ST-001", .product_code = "P1", .counted_qty = 2, .system_qty = 6});
  Json answer = Clear("ST-001");
  EXPECT_EQ(answer["message"], "المخزون العام فارغ بالفعل.");
  // The counted line is still there, so a sum of 0 shows that its 6 was reset.
  EXPECT_EQ(Scalar("SELECT SUM(system_qty) FROM stocktake_entries"), 0);
}

TEST_F(GeneralStockDelete, TheStoreNamedOnlyChoosesTheDetails) {
  AddStock({.product_code = "P1", .system_qty = 1});
  EXPECT_EQ(Clear(" ST-001 ")["store_details"]["store"]["store_no"], "ST-001");
  // The call before emptied the table, so stock is added again to give each call something to
  // delete.
  AddStock({.product_code = "P1", .system_qty = 1});
  EXPECT_EQ(Clear("ALL")["store_details"]["store"]["store_no"], "ST-002");
  AddStock({.product_code = "P1", .system_qty = 1});
  // An unknown number is no error: the stock is cleared and the details are those of ST-002.
  EXPECT_EQ(Clear("ST-404")["store_details"]["store"]["store_no"], "ST-002");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inventory_records"), 0);
}

}  // namespace
}  // namespace kestov
