#include "core/reports/preinventory_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/reports/report_test_support.h"

namespace kestov {
namespace {

using testing_support::ProductSpec;
using testing_support::StockSpec;

std::vector<std::string> Codes(const Json& answer) {
  std::vector<std::string> codes;
  for (const Json& item : answer["items"]) codes.push_back(item["code"]);
  return codes;
}

class PreinventorySearch : public testing_support::ReportDb {
 protected:
  void SetUp() override {
    ReportDb::SetUp();
    AddStore({.store_no = "ST-001", .name = "Main"});
    Exec("INSERT INTO profiles (id, name) VALUES (2, 'other')");
    AddStore({.store_no = "ST-900", .name = "Other profile", .profile = 2});
    AddProduct({.code = "0000012345", .name = "Aspirin", .name_en = "Aspirin"});
    AddProduct({.code = "KD5", .name = "Keto", .name_en = "Keto cream"});
    AddProduct({.code = "PAN1", .name = "Panadol", .name_en = "Panadol", .gtin = "06221234567890"});
    AddProduct({.code = "PAN2", .name = "Panadol Night", .name_en = "Panadol Night"});
  }
  Json Search(const std::string& query, bool stock_only = false, const std::string& mode = "start",
              int64_t limit = 100, int64_t offset = 0) {
    auto r = preinventory_search(ctx(), query, limit, offset, mode, stock_only);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
};

TEST_F(PreinventorySearch, ABlankQueryListsTheNewestProducts) {
  Json r = Search("");
  EXPECT_EQ(Codes(r), (std::vector<std::string>{"PAN2", "PAN1", "KD5", "0000012345"}));
  EXPECT_EQ(r["total"], 4);
  EXPECT_EQ(r["bypassed_stock_filter"], false);
  EXPECT_EQ(r["qr_gtin"], "");
  EXPECT_FALSE(r["items"][0].contains("matched_qr_batch"));
  EXPECT_EQ(r["items"][0]["pre_inventory_stores"], Json::array());
  EXPECT_EQ(r["items"][0]["pre_inventory_total_qty"], 0);
  EXPECT_EQ(r["items"][1]["gtin_list"], Json::array({"06221234567890"}));

  EXPECT_EQ(Codes(Search("", false, "start", 2, 1)), (std::vector<std::string>{"PAN1", "KD5"}));
  Json none = Search("", false, "start", 0, 0);
  EXPECT_EQ(none["items"], Json::array());
  EXPECT_EQ(none["total"], 4);
  EXPECT_EQ(Search("", false, "start", -1, 1)["items"].size(), 3u);  // a negative limit is no limit
}

TEST_F(PreinventorySearch, TheStockFilterKeepsStockedProductsUnlessTheQueryNamesOne) {
  // No stock recorded anywhere: a word gives the short answer.
  EXPECT_EQ(Search("panadol", true).dump(),
            R"({"items":[],"total":0,"limit":100,"offset":0,"bypassed_stock_filter":false})");
  Json digits = Search("99999", true);
  EXPECT_EQ(digits["bypassed_stock_filter"], true);
  EXPECT_TRUE(digits.contains("qr_gtin"));

  AddStock({.product_code = "PAN2", .batch_number = "B", .system_qty = 3});
  AddStock({.product_code = "KD5", .system_qty = 1, .store_no = "ST-001"});
  Json blank = Search("", true);
  EXPECT_EQ(Codes(blank), (std::vector<std::string>{"PAN2", "KD5"}));
  EXPECT_EQ(blank["total"], 2);
  EXPECT_EQ(blank["items"][0]["pre_inventory_total_qty"], 3.0);
  EXPECT_EQ(blank["items"][0]["pre_inventory_stores"][0]["store_no"], "GENERAL");

  EXPECT_EQ(Codes(Search("panadol", true)), (std::vector<std::string>{"PAN2"}));
  EXPECT_EQ(Search("panadol", true)["bypassed_stock_filter"], false);
  EXPECT_EQ(Search("panadol", false)["total"], 2);
  EXPECT_EQ(Search("panadol", false)["bypassed_stock_filter"], false);

  struct Named {
    const char* query;
    bool bypass;
  };
  const Named named[] = {
      {"12345", true},          // all digits: no lookup at all
      {"12345.0", true},        // cleaned, padded to the code 0000012345
      {"pan1", true},           // the code in another letter case
      {"ني5", true},            // KD5 typed under the Arabic keyboard layout
      {"06221234567890", true},
      {"panadol", false},       // a word that names no code
  };
  for (const Named& n : named) {
    SCOPED_TRACE(n.query);
    EXPECT_EQ(Search(n.query, true)["bypassed_stock_filter"], n.bypass);
    EXPECT_EQ(Search(n.query, false)["bypassed_stock_filter"], false);
  }
  // With the filter set aside, a product without stock is found.
  EXPECT_EQ(Codes(Search("pan1", true)), (std::vector<std::string>{"PAN1"}));
}

TEST_F(PreinventorySearch, TheStockFilterAlsoWorksWhenMostCardsHaveStock) {
  // Three of four cards stocked: the filter is written as the cards without stock.
  AddStock({.product_code = "PAN1", .system_qty = 1});
  AddStock({.product_code = "PAN2", .system_qty = 2});
  AddStock({.product_code = "12345", .system_qty = 3});  // resolves to 0000012345
  EXPECT_EQ(Codes(Search("", true)), (std::vector<std::string>{"PAN2", "PAN1", "0000012345"}));
  EXPECT_EQ(Search("", true)["total"], 3);
  EXPECT_EQ(Codes(Search("keto", true)), (std::vector<std::string>{}));
  EXPECT_EQ(Codes(Search("panadol", true)), (std::vector<std::string>{"PAN2", "PAN1"}));
}

TEST_F(PreinventorySearch, ACompleteScanSearchesByItsGtin) {
  AddStock({.product_code = "PAN2", .system_qty = 3});
  Json r = Search("(01)06221234567890(17)270131(10)ab12", true);
  EXPECT_EQ(r["qr_gtin"], "06221234567890");
  EXPECT_EQ(r["qr_batch"], "AB12");
  EXPECT_EQ(r["bypassed_stock_filter"], true);
  ASSERT_EQ(Codes(r), (std::vector<std::string>{"PAN1"}));
  EXPECT_EQ(r["items"][0]["matched_qr_batch"], "AB12");
  EXPECT_FALSE(r["items"][0].contains("matched_batch_numbers"));

  Json typed = Search("(01)06221234567890", true);  // no batch or serial: typed text
  EXPECT_EQ(typed["qr_gtin"], "");
}

TEST_F(PreinventorySearch, BatchNumbersOfStockRowsFindTheirProducts) {
  AddStock({.product_code = "12345", .batch_number = " ab12x ", .system_qty = 1});  // code without leading zeros
  AddStock({.product_code = "12345", .batch_number = "AB12", .system_qty = 1, .store_no = "ST-001"});
  AddStock({.product_code = "12345", .batch_number = "ab12", .system_qty = 1});
  AddStock({.product_code = "KD5", .batch_number = "zab12", .system_qty = 1});
  AddStock({.product_code = "PAN2", .batch_number = "AB123", .system_qty = 1, .store_no = "ST-900"});  // other profile
  AddStock({.product_code = "GHOST", .batch_number = "AB12", .system_qty = 1});                      // no card

  Json start = Search("ab12");
  EXPECT_EQ(Codes(start), (std::vector<std::string>{"0000012345"}));
  EXPECT_EQ(start["items"][0]["matched_batch_numbers"], Json::array({"AB12", "AB12X"}));
  EXPECT_EQ(start["total"], 1);

  Json anywhere = Search("ab12", false, "contains");
  EXPECT_EQ(Codes(anywhere), (std::vector<std::string>{"KD5", "0000012345"}));
  EXPECT_EQ(anywhere["items"][0]["matched_batch_numbers"], Json::array({"ZAB12"}));

  // A product let in by a batch number ranks after the products that match by name.
  AddProduct({.code = "AB12-CARD", .name = "ab12 gel", .name_en = "ab12 gel"});
  EXPECT_EQ(Codes(Search("ab12")), (std::vector<std::string>{"AB12-CARD", "0000012345"}));
}

TEST_F(PreinventorySearch, TheCountStopsAfterAThousand) {
  Exec("BEGIN");
  for (int i = 0; i < 1005; ++i) AddProduct({.code = "ZX" + std::to_string(i), .name = "Zinc " + std::to_string(i)});
  Exec("COMMIT");
  Json r = Search("zx", false, "start", 10, 5);
  EXPECT_EQ(r["total"], 1001);
  EXPECT_EQ(r["items"].size(), 10u);
  EXPECT_EQ(r["limit"], 10);
  EXPECT_EQ(r["offset"], 5);
}

TEST_F(PreinventorySearch, KnownCodeTestReadsCardsAndExtraBarcodes) {
  AddExtraBarcode("PAN2", "EXTRA-77");
  struct Case {
    const char* text;
    bool known;
  };
  const Case cases[] = {
      {"0042", true},        // digits end the test without a lookup
      {"extra-77", true},    // upper-cased variant equals the extra barcode
      {"EXTRA77", false},    // cleaned forms drop the hyphen, the row keeps it
      {"kd5", true},
      {"nothing", false},
      {"%", false},          // compared exactly, never as a pattern
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = query_names_known_code(ctx(), c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.known);
  }
}

}  // namespace
}  // namespace kestov
