#include "core/reports/pre_inventory.h"

#include <gtest/gtest.h>

#include "core/reports/report_test_support.h"

namespace kestov {
namespace {

using testing_support::ProductSpec;
using testing_support::StockSpec;

class PreInventoryByStore : public testing_support::ReportDb {
 protected:
  void SetUp() override {
    ReportDb::SetUp();
    AddStore({.store_no = "ST-001", .name = "المخزن الرئيسي"});
    AddStore({.store_no = "ST-002", .name = "Fridge"});
    Exec("INSERT INTO profiles (id, name) VALUES (2, 'other')");
    AddStore({.store_no = "ST-900", .name = "Other profile", .profile = 2});
    AddProduct({.code = "123", .barcode = "6220000000001"});
  }
  std::unordered_map<std::string, Json> Figures() {
    auto r = pre_inventory_by_store(ctx());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::unordered_map<std::string, Json>{};
  }
};

TEST_F(PreInventoryByStore, NoStockNoFigures) { EXPECT_TRUE(Figures().empty()); }

TEST_F(PreInventoryByStore, OneProductStoreByStoreAndBatchByBatch) {
  // Rows of one product under three spellings of its code and under its barcode alone.
  AddStock({.product_code = "00123", .batch_number = " ab12 ", .system_qty = 0.03125, .expiry_date = " 2026-02-01 "});
  AddStock({.product_code = "123", .batch_number = "AB12", .system_qty = 0.09375, .expiry_date = "2025-12-31"});
  AddStock({.product_code = "123.0", .batch_number = "", .system_qty = 0, .expiry_date = ""});  // counted, not listed
  AddStock({.product_code = "", .batch_number = "Z9", .system_qty = -1, .barcode = "6220000000001"});
  AddStock({.product_code = "123", .batch_number = "C", .system_qty = 5, .store_no = "ST-001"});
  AddStock({.product_code = "123", .batch_number = "C", .system_qty = 2, .store_no = "ST-001"});
  AddStock({.product_code = "123", .batch_number = "D", .system_qty = 5, .store_no = "ST-002"});
  AddStock({.product_code = "123", .batch_number = "D", .system_qty = -5, .store_no = "ST-002"});  // sums to 0
  AddStock({.product_code = "123", .batch_number = "E", .system_qty = 50, .store_no = "ST-900"});  // other profile
  AddStock({.product_code = "NOWHERE", .system_qty = 3});                                        // resolves to nothing

  auto figures = Figures();
  ASSERT_EQ(figures.size(), 1u);
  // GENERAL: 0.03125 + 0.09375 + 0 - 1 = -0.875 is not above 0, so only ST-001 is listed.
  EXPECT_EQ(figures.at("123").dump(),
            R"({"pre_inventory_stores":[{"store_no":"ST-001","store_name":"المخزن الرئيسي","system_qty":7.0,"batch_count":2,)"
            R"("batches":[{"batch_number":"C","expiry_date":"","system_qty":5.0},{"batch_number":"C","expiry_date":"","system_qty":2.0}]}],)"
            R"("pre_inventory_total_qty":7.0,"pre_inventory_batch_count":2})");

  // With the general stock above 0 it comes first, named by its number, batches in expiry order.
  AddStock({.product_code = "123", .system_qty = 1});
  figures = Figures();
  const Json& stores = figures.at("123")["pre_inventory_stores"];
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0]["store_no"], "GENERAL");
  EXPECT_EQ(stores[0]["store_name"], "GENERAL");
  EXPECT_EQ(stores[0]["system_qty"], 0.125);
  EXPECT_EQ(stores[0]["batch_count"], 5);
  EXPECT_EQ(stores[0]["batches"].dump(),
            R"([{"batch_number":"Z9","expiry_date":"","system_qty":-1.0},)"
            R"({"batch_number":"","expiry_date":"","system_qty":1.0},)"
            // Ordered by the stored text, whose leading space sorts first; shown trimmed.
            R"({"batch_number":"AB12","expiry_date":"2026-02-01","system_qty":0.0312},)"
            R"({"batch_number":"AB12","expiry_date":"2025-12-31","system_qty":0.0938}])");
  EXPECT_EQ(figures.at("123")["pre_inventory_total_qty"], 7.125);
  EXPECT_EQ(figures.at("123")["pre_inventory_batch_count"], 7);
}

TEST_F(PreInventoryByStore, TotalsRoundTheRoundedStoreFigures) {
  AddProduct({.code = "R"});
  AddStock({.product_code = "R", .system_qty = 0.00004});
  AddStock({.product_code = "R", .system_qty = 0.00004, .store_no = "ST-001"});
  auto figures = Figures();
  // Each store is listed (its total is above 0) with 0.0 after rounding, so the product total is 0.
  EXPECT_EQ(figures.at("R")["pre_inventory_stores"].size(), 2u);
  EXPECT_EQ(figures.at("R")["pre_inventory_total_qty"], 0.0);
}

TEST_F(PreInventoryByStore, NoStoreAboveZeroMeansNoEntry) {
  AddProduct({.code = "N"});
  AddStock({.product_code = "N", .system_qty = -3});
  AddStock({.product_code = "N", .system_qty = 0, .store_no = "ST-001"});
  EXPECT_FALSE(Figures().contains("N"));
}

}  // namespace
}  // namespace kestov
