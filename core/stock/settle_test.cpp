/*
 * Runs stock_commit and stock_populate_all on the fixture's database and checks both their answers
 * and the rows they leave. Each test adds general stock, counted lines or both as it needs,
 * settles or fills a store, then reads the tables back with SQL. Many results are compared as
 * dumped JSON text, so field order and number format matter as well as the values.
 */
#include "core/stock/settle.h"

#include "core/reports/uncounted_report.h"
#include "core/stock/stock_test_support.h"

namespace kestov {
namespace {

using testing_support::StockTest;

class Settle : public StockTest {
 protected:
  void SetUp() override {
    StockTest::SetUp();
    AddStore("ST-001");
    AddStore("ST-002");
    AddStore("ST-003");
    // Belongs to profile 2, so that a choice of stores can be seen to leave it out.
    AddStore({.store_no = "ST-009", .profile = 2});
  }
  // A failed commit is recorded as a test failure and comes back as null, so the caller goes on to
  // its own checks.
  Json Commit(std::vector<std::string> stores) {
    auto r = stock_commit(ctx(), stores);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json(nullptr);
  }
  // Sorted by product and batch, because the expected texts depend on row order and a commit
  // reinserts rows.
  Json General() {
    return rows("SELECT product_code, batch_number, system_qty FROM inventory_records WHERE store_no = 'GENERAL' "
                "ORDER BY product_code, batch_number");
  }
};

// P is the one product counted above 0 in the chosen stores. Its AB1 and OLD rows are dropped, and
// "ab1 " and "AB1" fall into one group of 2 + 3 + 1 = 6, hence one adopted record.
TEST_F(Settle, SumsEveryStoreAndMergesBatchesWrittenTwoWays) {
  AddStock("P", "AB1", "2027-01-31", 50);
  AddStock("P", "OLD", "2026-01-31", 8);  // nobody counted it: it goes
  AddStock("Q", "Q1", "", 4);             // counted 0 only: untouched
  int64_t loose = AddLine("ST-001", "P", "ab1 ", 2);
  AddLine("ST-002", "P", "AB1", 3);
  AddLine("ST-003", "P", "AB1", 1);  // not settled, still summed
  AddLine("ST-001", "Q", "Q1", 0);
  // Counted 0, so it adds no ZZ row to the general stock, and the refresh finds no book quantity
  // for it.
  int64_t other_batch = AddLine("ST-003", "P", "ZZ", 0);

  Json r = Commit({"ST-001", "ST-002"});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["settled_stores"], Json::array({"ST-001", "ST-002"}));
  EXPECT_EQ(r["total_adopted_records"], 1);
  EXPECT_EQ(r["message"],
            "تم اعتماد الجرد لعدد 2 استور: رصيد الأصناف المجرودة في المخزون العام بقى = مجموع المجرود في كل الاستورات (1 تشغيلة).");
  EXPECT_EQ(General().dump(), R"([{"product_code":"P","batch_number":"AB1","system_qty":6.0},{"product_code":"Q","batch_number":"Q1","system_qty":4.0}])");
  // Lines show their own batch's quantity: the loose one is AB1; ZZ has none and is new.
  EXPECT_EQ(row("SELECT system_qty, is_new_batch FROM stocktake_entries WHERE id = ?", {loose}).dump(),
            R"({"system_qty":6.0,"is_new_batch":0})");
  EXPECT_EQ(row("SELECT system_qty, is_new_batch FROM stocktake_entries WHERE id = ?", {other_batch}).dump(),
            R"({"system_qty":0.0,"is_new_batch":1})");
  // ST-003 gave its count to the sum but was not chosen, so it gets no counted_at and two rows
  // remain.
  EXPECT_EQ(rows("SELECT status FROM stock_stores WHERE counted_at IS NOT NULL ORDER BY id").dump(),
            R"([{"status":"completed"},{"status":"completed"}])");
}

// A line whose expiry was saved with a time (as a spreadsheet cell gave it, or
// joined to it) settles into the general stock as the date alone.
TEST_F(Settle, AnExpiryWithATimeGoesIntoTheGeneralStockAsItsDate) {
  int64_t spaced = AddLine("ST-001", "P", "B1", 2);
  int64_t joined = AddLine("ST-001", "Q", "B2", 1);
  // Written straight into the table because AddLine takes no expiry. The two lines cover a time
  // after a space and a time joined by a hyphen.
  exec("UPDATE stocktake_entries SET expiry_date = '2028-02-28 00:00:00' WHERE id = ?", {spaced});
  exec("UPDATE stocktake_entries SET expiry_date = '2028-03-31-00:00:00' WHERE id = ?", {joined});
  EXPECT_EQ(Commit({"ST-001"})["success"], true);
  EXPECT_EQ(rows("SELECT product_code, expiry_date FROM inventory_records WHERE store_no = 'GENERAL' ORDER BY product_code").dump(),
            R"([{"product_code":"P","expiry_date":"2028-02-28"},{"product_code":"Q","expiry_date":"2028-03-31"}])");
}

// Settling replaces the rows rather than adding to them, so a second run over the same lines gives
// 4 and 2 again, not 8 and 4.
TEST_F(Settle, SettlingAgainLeavesTheGeneralStockAsItWas) {
  AddStock("P", "A20", "2027-01-31", 2);
  int64_t loose = AddLine("ST-001", "P", "", 4);  // counted without a batch
  AddLine("ST-001", "P", "A20", 2);
  const std::string settled_once = R"([{"product_code":"P","batch_number":"","system_qty":4.0},)"
                                   R"({"product_code":"P","batch_number":"A20","system_qty":2.0}])";
  Commit({"ST-001"});
  EXPECT_EQ(General().dump(), settled_once);
  // The batch-less count stays batch-less and shows its own book quantity.
  EXPECT_EQ(row("SELECT batch_number, expiry_date, system_qty, counted_qty FROM stocktake_entries WHERE id = ?", {loose}).dump(),
            R"({"batch_number":"","expiry_date":"","system_qty":4.0,"counted_qty":4.0})");
  // Both general rows, the batch-less one and A20, have a counted line in the store, so the report
  // has nothing to list.
  auto uncounted = uncounted_items_report(ctx(), "ST-001", "");
  ASSERT_TRUE(uncounted.ok()) << uncounted.error();
  EXPECT_EQ((*uncounted)["items"], Json::array());
  // This also guards the refresh: had it moved the batch-less 4 onto A20, this run would leave a
  // single row of 6.
  Commit({"ST-001"});
  EXPECT_EQ(General().dump(), settled_once);
}

TEST_F(Settle, ChoosingTheStores) {
  // In want, null stands for every store of the profile, an empty array for the refusal, and
  // anything else for the exact settled list.
  struct Case { std::vector<std::string> asked; Json want; };
  const Case cases[] = {
      {{"ST-001", "ST-001"}, Json::array({"ST-001", "ST-001"})},  // repeats kept
      {{"ST-002", "ALL"}, nullptr},                               // every store of the profile
      {{}, nullptr},
      {{"st-001", " ST-001", "ST-009", "ST-404"}, Json::array()},  // none of the profile's
  };
  // The cases can share one database because no line is counted: a commit here changes store
  // states but adopts no stock.
  for (const auto& c : cases) {
    Json r = Commit(c.asked);
    if (c.want.is_null()) {
      // ST-001 to ST-003; ST-009 is left out even when all are asked for.
      EXPECT_EQ(r["settled_stores"].size(), 3u);
    } else if (c.want.empty()) {
      // Numbers match exactly, so lower case or a leading space is enough to miss a store.
      EXPECT_EQ(r.dump(), R"({"success":false,"message":"لم يتم تحديد أي استور للترحيل والتعميد."})");
    } else {
      EXPECT_EQ(r["settled_stores"], c.want);
    }
  }
}

// Of the four general rows, the second AB1 repeats the first and Q1 is already listed, which
// leaves two to insert: P with AB1 and P without a batch.
TEST_F(Settle, PopulateFillsMissingBatchesOnce) {
  AddStock("P", " ab1 ", "2027-01-31", 5, 2, 3);
  AddStock("P", "AB1", "2028-01-31", 9);  // same batch: only the first row becomes a line
  AddStock("P", "", "", 1);
  AddStock("Q", "Q1", "", 2);
  exec("UPDATE inventory_records SET item_type = '' WHERE product_code = 'Q'");
  // An existing line is left as it is: it keeps its count of 7 and its system_qty of 0, although
  // the general stock holds 2.
  AddLine("ST-001", "Q", "Q1", 7);
  auto first = stock_populate_all(ctx(), "ST-001");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["message"], "تم إدراج 2 باتش/بند من رصيد المخزون في جدول الجرد بنجاح (المجموع: 4 بند)");
  EXPECT_EQ(rows("SELECT product_code, batch_number, expiry_date, system_qty, counted_qty, item_type FROM stocktake_entries ORDER BY id").dump(),
            R"([{"product_code":"Q","batch_number":"Q1","expiry_date":"","system_qty":0.0,"counted_qty":7.0,"item_type":"medicine"},)"
            R"({"product_code":"P","batch_number":"AB1","expiry_date":"2027-01-31","system_qty":5.0,"counted_qty":0.0,"item_type":"medicine"},)"
            R"({"product_code":"P","batch_number":"","expiry_date":"","system_qty":1.0,"counted_qty":0.0,"item_type":"medicine"}])");
  // The lines from the first run now supply all the keys, so nothing is inserted and the table
  // stays at 3 lines.
  auto second = stock_populate_all(ctx(), "ST-001");
  EXPECT_EQ((*second)["message"], "تم إدراج 0 باتش/بند من رصيد المخزون في جدول الجرد بنجاح (المجموع: 4 بند)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 3);
  // INSERT_ZERO_LINE does not set count_seq, so a filled-in line has no place in the counting
  // sequence.
  EXPECT_TRUE(row("SELECT count_seq FROM stocktake_entries WHERE product_code = 'P' LIMIT 1")["count_seq"].is_null());
}

}  // namespace
}  // namespace kestov
