/*
 * Runs uncounted_items_report on small hand-filled tables and checks the Json it answers. A test
 * starts from a fixture with two stores, adds the stock rows, counted lines and product cards it
 * needs, and asks for the report through one helper that also checks for an error. The tests cover
 * which rows stay listed, how an item is completed from its card, how sums are rounded and what
 * the store number changes. Where key order or number type matters, they compare dumped text
 * instead of Json values.
 */
#include "core/reports/uncounted_report.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/reports/report_test_support.h"

namespace kestov {
namespace {

using testing_support::EntrySpec;
using testing_support::ProductSpec;
using testing_support::StockSpec;

class UncountedReport : public testing_support::ReportDb {
 protected:
  void SetUp() override {
    ReportDb::SetUp();
    // Two stores are needed so that a count made in one can be checked in a report asked for the
    // other; the unknown-store test also relies on this pair.
    AddStore({.store_no = "ST-001", .name = "Main"});
    AddStore({.store_no = "ST-002", .name = "Fridge"});
  }
  // On an error the expectation fails with the error's text and a null Json comes back, so *r is
  // read only when there is a value. The default category is empty, which means no filter.
  Json Report(const std::string& store = "ST-001", const std::string& category = "") {
    auto r = uncounted_items_report(ctx(), store, category);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
  std::vector<std::string> ListedCodes(const Json& report) {
    std::vector<std::string> codes;
    for (const Json& item : report["items"]) codes.push_back(item["product_code"]);
    return codes;
  }
};

TEST_F(UncountedReport, EmptyStockGivesEmptyFigures) {
  Json r = Report();
  EXPECT_EQ(r["items"], Json::array());
  EXPECT_EQ(r["categories_summary"], Json::object());
  // Compared as text because Json holds 0 and 0.0 to be equal: the count must stay an integer and
  // the three sums must stay floats even when nothing was added to them.
  EXPECT_EQ(r["stats"].dump(),
            R"({"total_uncounted_items":0,"total_uncounted_qty":0.0,"total_uncounted_cost":0.0,"total_uncounted_sale":0.0})");
  EXPECT_EQ(r["store"]["store_no"], "ST-001");
  EXPECT_EQ(r["store"]["store_name"], "Main");
}

// One stock row, the counted lines beside it, and whether the row must still be in the answer.
struct CoverCase {
  const char* what;
  StockSpec row;
  std::vector<EntrySpec> lines;
  bool listed;
};

// The barcode cases give the line the code OTHER, so that nothing but the barcode can link it to
// the row. In the last case the batches are equal and both identifiers are empty: if empty ones
// were compared as values, the row would wrongly count as covered.
TEST_F(UncountedReport, ARowIsCoveredByACountedLineOfItsProductAndBatchInAnyStore) {
  const CoverCase cases[] = {
      {"counted in the store asked", {.product_code = "P", .batch_number = "B1"},
       {{.store_no = "ST-001", .product_code = "P", .batch_number = "B1", .counted_qty = 1}}, false},
      {"counted in another store", {.product_code = "P", .batch_number = "B1"},
       {{.store_no = "ST-002", .product_code = "P", .batch_number = "B1", .counted_qty = 2}}, false},
      {"a line filled but not counted", {.product_code = "P", .batch_number = "B1"},
       {{.store_no = "ST-001", .product_code = "P", .batch_number = "B1", .counted_qty = 0}}, true},
      {"batch differs in case", {.product_code = "P", .batch_number = "ab1"},
       {{.store_no = "ST-001", .product_code = "P", .batch_number = "AB1", .counted_qty = 1}}, true},
      {"batch differs by a space", {.product_code = "P", .batch_number = "ab1"},
       {{.store_no = "ST-001", .product_code = "P", .batch_number = " ab1", .counted_qty = 1}}, true},
      {"both without batch", {.product_code = "P", .batch_number = ""},
       {{.store_no = "ST-001", .product_code = "P", .batch_number = "", .counted_qty = 1}}, false},
      {"a batch row and a batch-less line", {.product_code = "P", .batch_number = "B1"},
       {{.store_no = "ST-001", .product_code = "P", .batch_number = "", .counted_qty = 1}}, true},
      {"a batch-less row and a line with a batch", {.product_code = "P", .batch_number = ""},
       {{.store_no = "ST-001", .product_code = "P", .batch_number = "B1", .counted_qty = 1}}, true},
      {"barcode as the line's gtin", {.product_code = "P", .batch_number = "B1", .barcode = "622"},
       {{.store_no = "ST-002", .product_code = "OTHER", .batch_number = "B1", .counted_qty = 1, .gtin = "622"}}, false},
      {"barcode as the line's barcode", {.product_code = "P", .batch_number = "B1", .barcode = "622"},
       {{.store_no = "ST-002", .product_code = "OTHER", .batch_number = "B1", .counted_qty = 1, .barcode = "622"}}, false},
      {"barcode matches but batch differs", {.product_code = "P", .batch_number = "B1", .barcode = "622"},
       {{.store_no = "ST-002", .product_code = "OTHER", .batch_number = "B2", .counted_qty = 1, .gtin = "622"}}, true},
      {"an empty barcode matches nothing", {.product_code = "P", .batch_number = "", .barcode = ""},
       {{.store_no = "ST-002", .product_code = "OTHER", .batch_number = "", .counted_qty = 1, .gtin = ""}}, true},
  };
  for (const CoverCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Both tables are emptied for each case, since a row left from the case before would add to
    // the item count and a line left from it could cover the new row.
    Exec("DELETE FROM inventory_records");
    Exec("DELETE FROM stocktake_entries");
    AddStock(c.row);
    for (const EntrySpec& e : c.lines) AddEntry(e);
    // Asked for both stores with the same expectation: a line counted in ST-002 also hides the row
    // from the report of ST-001.
    for (const char* store : {"ST-001", "ST-002"}) {
      EXPECT_EQ(Report(store)["items"].size(), c.listed ? 1u : 0u) << store;
    }
  }
}

// P has the NULL on the stock side and Q has it on the line side. In SQL a comparison of NULL with
// '' is not true, so a plain equality on either side would leave that row listed.
TEST_F(UncountedReport, NullBatchesCountAsEmpty) {
  Exec("INSERT INTO inventory_records (product_code, batch_number, store_no) VALUES ('P', NULL, 'GENERAL')");
  Exec("INSERT INTO stocktake_entries (product_code, batch_number, counted_qty, store_no) VALUES ('P', '', 1, 'ST-001')");
  Exec("INSERT INTO inventory_records (product_code, batch_number, store_no) VALUES ('Q', '', 'GENERAL')");
  Exec("INSERT INTO stocktake_entries (product_code, batch_number, counted_qty, store_no) VALUES ('Q', NULL, 1, 'ST-001')");
  EXPECT_EQ(Report()["items"].size(), 0u);
}

// Nothing is counted here, so all four rows are listed in id order, and the indexes below follow
// the order of the AddStock calls.
TEST_F(UncountedReport, ItemsAreCompletedFromTheirCards) {
  AddProduct({.code = "1234", .name = "Card name", .name_en = "Card EN", .cost_price = 5, .selling_price = 0,
              .unit_price = 7.25, .category = "Cosmetics"});
  AddProduct({.code = "C2", .name = "Only name", .name_en = ""});
  // The code 1234.0 still finds the card 1234 but is shown as the sheet wrote it. The batch is
  // shown trimmed and in capitals, although matching against counted lines uses it exactly as
  // stored. The card's selling price is 0, so its unit price of 7.25 is taken: 3 x 5 = 15.0 and 3
  // x 7.25 = 21.75.
  AddStock({.product_code = "1234.0", .batch_number = " ab1 ", .system_qty = 3, .barcode = "622",
            .expiry_date = "2026-01-01", .product_name = "Sheet"});
  AddStock({.product_code = "C2", .system_qty = 2, .cost_price = 12.0, .selling_price = 1.5, .product_name = "Sheet"});
  AddStock({.product_code = "C2", .batch_number = "X", .system_qty = 0, .product_name = ""});
  AddStock({.product_code = "NOCARD", .system_qty = -2, .cost_price = 1.25, .item_type = ""});

  Json r = Report();
  // An ASSERT, because the checks below index items 0 to 3 and mean nothing if a row is absent.
  ASSERT_EQ(r["items"].size(), 4u);
  const Json& first = r["items"][0];
  EXPECT_EQ(first.dump(),
            Json({{"id", 1}, {"product_code", "1234.0"}, {"product_name", "Card EN"}, {"barcode", "622"},
                  {"batch_number", "AB1"}, {"expiry_date", "2026-01-01"}, {"system_qty", 3}, {"cost_price", 5},
                  {"selling_price", 7.25}, {"total_cost", 15.0}, {"total_sale", 21.75}, {"category", "Cosmetics"},
                  {"store_no", "ST-001"}})
                .dump());
  EXPECT_EQ(r["items"][1]["product_name"], "Sheet");     // a card without name_en keeps the row's name
  // The type needs its own check because 12 and 12.0 compare equal: a whole price is written as an
  // integer, while a total stays a float even when it is whole.
  EXPECT_TRUE(r["items"][1]["cost_price"].is_number_integer());
  EXPECT_EQ(r["items"][1]["cost_price"], 12);
  EXPECT_TRUE(r["items"][1]["total_cost"].is_number_float());
  EXPECT_EQ(r["items"][2]["product_name"], "Only name");  // an empty row name takes the card's name
  EXPECT_EQ(r["items"][2]["category"], "medicine");
  EXPECT_EQ(r["items"][3]["category"], "medicine");      // no card and an empty item type
  // A negative quantity is not cut to 0: -2 x 1.25 = -2.5.
  EXPECT_EQ(r["items"][3]["total_cost"], -2.5);
}

TEST_F(UncountedReport, CategoryFilterReadsTheItemTypeAndSummariesKeepFirstOrder) {
  AddProduct({.code = "A1", .category = "A"});
  AddProduct({.code = "B1", .category = "B"});
  AddProduct({.code = "A2", .category = "A"});
  AddStock({.product_code = "A1", .system_qty = 0.004, .cost_price = 1});
  AddStock({.product_code = "B1", .system_qty = 1, .cost_price = 2});
  AddStock({.product_code = "A2", .system_qty = 0.004, .cost_price = 1});
  AddStock({.product_code = "T1", .system_qty = 1, .item_type = "tool"});

  Json all = Report();
  // Category sums are rounded on the way: the two A rows of 0.004 give 0.0, where rounding their
  // sum of 0.008 once would give 0.01. The stats add the unrounded quantities, 0.004 + 1 + 0.004 +
  // 1 = 2.008, hence 2.01 below. Keep the two ways apart when changing either.
  EXPECT_EQ(all["categories_summary"].dump(),
            R"({"A":{"count":2,"qty":0.0,"cost":0.0,"sale":0.0},"B":{"count":1,"qty":1.0,"cost":2.0,"sale":0.0},)"
            R"("tool":{"count":1,"qty":1.0,"cost":0.0,"sale":0.0}})");
  EXPECT_EQ(all["stats"]["total_uncounted_items"], 4);
  EXPECT_DOUBLE_EQ(all["stats"]["total_uncounted_qty"].get<double>(), 2.01);  // 0.008 rounds up at the end only

  // The filter reads the stock row's item_type, while the item shows its card's category. So the
  // filter "medicine" keeps the rows of A1, B1 and A2 and drops only the tool, and the first item
  // kept still shows A.
  Json medicine = Report("ST-001", "medicine");
  EXPECT_EQ(medicine["items"].size(), 3u);
  EXPECT_EQ(medicine["items"][0]["category"], "A");
}

// ST-404 was never added, so the report is labelled with an existing store instead of failing; of
// the two it is ST-002, not the one added first. The items carry the same label as the report's
// head.
TEST_F(UncountedReport, TheStoreOnlyLabelsTheAnswer) {
  AddStock({.product_code = "P", .system_qty = 1});
  Json r = Report("ST-404");
  EXPECT_EQ(r["store"]["store_no"], "ST-002");
  EXPECT_EQ(r["items"][0]["store_no"], "ST-002");
  EXPECT_EQ(Report("ST-001")["items"].size(), r["items"].size());
}

}  // namespace
}  // namespace kestov
