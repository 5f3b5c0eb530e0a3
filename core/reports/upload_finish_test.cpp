/*
 * Runs the finish of an upload against a test database and checks the stock, staging and counted
 * lines it leaves behind. Tests put rows straight into the staging table, or send them through
 * stock_upload_rows where the chunked path matters, then call the finish and compare both its
 * answer and the tables. They cover folding, replacing against merging, separation of uploads,
 * repeated finishes, the path without an upload id, the backfill and the choice of store.
 */
#include "core/reports/upload_finish.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/reports/report_test_support.h"
#include "core/reports/upload_rows.h"

namespace kestov {
namespace {

using testing_support::EntrySpec;
using testing_support::StockSpec;

// Gives each test two stores and short helpers around staging, finishing and reading the general
// stock.
class StockUploadFinish : public testing_support::ReportDb {
 protected:
  // The order counts: ST-002 is added last and is therefore the newest store, which the fallback
  // test at the end relies on.
  void SetUp() override {
    ReportDb::SetUp();
    AddStore({.store_no = "ST-001", .name = "Main"});
    AddStore({.store_no = "ST-002", .name = "Fridge"});
  }

  // A staged row written as a browser chunk would leave it, but with the batch as given.
  void Stage(const std::string& id, const std::string& code, Json batch, double qty, double cost = 0, double sale = 0,
             const std::string& expiry = "", const std::string& name = "n") {
    // Writes past stock_upload_rows, which would trim and upper-case the batch. That way the fold
    // itself meets batches such as "ab1 " or NULL.
    Exec("INSERT INTO inventory_upload_staging (upload_id, store_no, product_code, product_name, barcode, batch_number, "
         "expiry_date, system_qty, cost_price, selling_price, item_type) VALUES (?, 'GENERAL', ?, ?, '', ?, ?, ?, ?, ?, "
         "'medicine')",
         {id, code, name, json_to_sql_value(batch), expiry, qty, cost, sale});
  }

  Json Finish(const std::string& id, bool replace, int64_t client_total = 0, const std::string& store = "ST-001") {
    // A failed call is reported by the expectation and yields a null Json, so the value is not
    // read from an error result.
    auto r = stock_upload_finish(ctx(), store, client_total, id, replace);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }

  // Sorted by product and batch, so tests can address rows by index whatever order the insert
  // wrote them in.
  std::vector<JsonRow> General() {
    return Rows("SELECT product_code, batch_number, expiry_date, system_qty, cost_price, selling_price, store_no "
                "FROM inventory_records ORDER BY product_code, batch_number");
  }
};

// Spreadsheet date cells come with a time of day; the staged rows keep them as
// they came, the general stock gets the date alone.
TEST_F(StockUploadFinish, ADateCellWithATimeIsTheDate) {
  // Two spellings of a date with time, one split by a space and one by "T"; both must be cut to
  // the ten characters of the date.
  Stage("u", "P1", "B1", 2, 0, 0, "2028-02-28 00:00:00");
  Stage("u", "P2", "B2", 1, 0, 0, "2028-03-31T00:00:00.000Z");
  // Proves the time is still there in staging, so it is the finish that removes it.
  EXPECT_EQ(Rows("SELECT expiry_date FROM inventory_upload_staging ORDER BY product_code")[0]["expiry_date"],
            "2028-02-28 00:00:00");
  EXPECT_EQ(Finish("u", true)["success"], true);
  auto rows = General();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["expiry_date"], "2028-02-28");
  EXPECT_EQ(rows[1]["expiry_date"], "2028-03-31");
}

// Six staged rows must become two: the spellings of AB1 form one batch, and a NULL, an empty and a
// blank batch form another under ''.
TEST_F(StockUploadFinish, FoldsBatchesThatDifferOnlyInCaseAndSpaces) {
  // The largest values are spread over different rows on purpose: the cost 2.5 comes from the
  // second row and the sale price 3 from this one, so keeping any single row whole would fail.
  Stage("u", "P1", "ab1 ", 2, 1.5, 3, "2026-01-01");
  Stage("u", "P1", "AB1", 3, 2.5, 2, "2027-06-30");
  Stage("u", "P1", " ab1", 4, 0.5, 1, "");
  Stage("u", "P2", nullptr, 1);
  Stage("u", "P2", "", 1);
  Stage("u", "P2", "   ", 1);
  Json answer = Finish("u", true);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["added_count"], 2);
  EXPECT_EQ(answer["updated_count"], 0);
  EXPECT_EQ(answer["total_lines"], 2);
  auto rows = General();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["batch_number"], "AB1");
  // Quantities are added up, 2 + 3 + 4 = 9, while prices and expiry take the largest value.
  EXPECT_EQ(rows[0]["system_qty"], 9.0);
  EXPECT_EQ(rows[0]["cost_price"], 2.5);
  EXPECT_EQ(rows[0]["selling_price"], 3.0);
  // An empty expiry sorts below any date text, so the third row's "" cannot displace 2027-06-30.
  EXPECT_EQ(rows[0]["expiry_date"], "2027-06-30");
  EXPECT_EQ(rows[0]["store_no"], "GENERAL");
  EXPECT_EQ(rows[1]["batch_number"], "");
  // The NULL, empty and blank batches of P2 hold 1 each, so their sum is 3.
  EXPECT_EQ(rows[1]["system_qty"], 3.0);
}

// Both modes run on the same stock and the same upload, so the differences in the results come
// from `replace` alone.
TEST_F(StockUploadFinish, ReplaceDropsProductsTheFileLacksWhileMergeKeepsThem) {
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replace" : "merge");
    // Clears what the previous pass left; the staging rows need no such step because the finish
    // deletes them.
    Exec("DELETE FROM inventory_records");
    AddStock({.product_code = "KEEP", .batch_number = "K1", .system_qty = 7});
    AddStock({.product_code = "P1", .batch_number = " ab1", .system_qty = 1});  // the uploaded batch, unclean
    AddStock({.product_code = "P1", .batch_number = "OTHER", .system_qty = 2});
    AddStock({.product_code = "P3", .batch_number = "X", .system_qty = 1});
    AddStock({.product_code = "P3", .batch_number = "x", .system_qty = 1});  // two rows of one batch key
    // Three batches are uploaded: AB1 and X are in stock under other spellings, NEW is not.
    Stage("u", "P1", "AB1", 10);
    Stage("u", "P1", "NEW", 5);
    Stage("u", "P3", "X", 6);
    Json answer = Finish("u", replace);
    ASSERT_EQ(answer["success"], true);
    // The whole stock is dropped first, so nothing counts as updated and the three uploaded
    // batches are all there is.
    if (replace) {
      EXPECT_EQ(answer["added_count"], 3);
      EXPECT_EQ(answer["updated_count"], 0);
      EXPECT_EQ(answer["total_lines"], 3);
      EXPECT_EQ(answer["message"], "تم رفع المخزون العام: 3 سطر (صنف/تشغيلة). أي صنف تمسحه في أي ستور هيتطابق مع الرصيد ده.");
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inventory_records WHERE product_code = 'KEEP'"), 0);
    } else {
      EXPECT_EQ(answer["added_count"], 1);    // P1 NEW
      EXPECT_EQ(answer["updated_count"], 2);  // P1 AB1 (over " ab1") and P3 X (over X and x), each once
      EXPECT_EQ(answer["total_lines"], 5);    // KEEP, P1 OTHER, P1 AB1, P1 NEW, P3 X
      EXPECT_EQ(answer["message"], "تم تحديث المخزون العام: 2 سطر اتحدثت كمياتها و1 سطر جديد. إجمالي المخزون الآن 5 سطر.");
      EXPECT_EQ(Scalar("SELECT SUM(system_qty) FROM inventory_records WHERE product_code = 'KEEP'"), 7);
      EXPECT_EQ(Scalar("SELECT SUM(system_qty) FROM inventory_records WHERE product_code = 'P1' AND batch_number = 'OTHER'"), 2);
      // The rows X and x were both deleted and a single row took their place.
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inventory_records WHERE product_code = 'P3'"), 1);
    }
    // The uploaded quantity replaces the old one in both modes; adding to the old row would give
    // 11.
    EXPECT_EQ(Scalar("SELECT SUM(system_qty) FROM inventory_records WHERE product_code = 'P1' AND batch_number = 'AB1'"), 10);
    EXPECT_EQ(StagedRows("u"), 0);
  }
}

// Sends three chunks through the real staging call, with another upload staged beside them.
TEST_F(StockUploadFinish, StockStaysAsItWasUntilTheFinishAndOtherUploadsAreUntouched) {
  AddStock({.product_code = "OLD", .system_qty = 4});
  const Json cols = {{"code", 0}, {"batch", 1}, {"qty", 2}};
  for (int chunk = 0; chunk < 3; ++chunk) {
    std::vector<Json> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(Json::array({"C" + std::to_string(chunk * 5 + i), "b", 2}));
    // Only the first chunk passes is_first; a later chunk doing so would drop the rows staged
    // before it.
    auto staged = stock_upload_rows(db(), rows, cols, true, chunk == 0, "mine");
    ASSERT_TRUE(staged.ok()) << staged.error();
    // After each chunk the general stock still holds just the OLD row.
    EXPECT_EQ(General().size(), 1u);
  }
  Stage("theirs", "T1", "B", 1);
  Json answer = Finish("mine", true);
  // Three chunks of five distinct codes, C0 to C14, give 15 rows; at 2 each the quantities add up
  // to 30.
  EXPECT_EQ(answer["added_count"], 15);
  EXPECT_EQ(General().size(), 15u);
  EXPECT_EQ(Scalar("SELECT SUM(system_qty) FROM inventory_records"), 30);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inventory_records WHERE product_code = 'T1'"), 0);
  EXPECT_EQ(StagedRows("mine"), 0);
  EXPECT_EQ(StagedRows("theirs"), 1);
}

// The first finish replaces OLD with P1; the calls after it find no staged rows and must leave P1
// in place, although they ask for a replace.
TEST_F(StockUploadFinish, NothingStagedChangesNothing) {
  AddStock({.product_code = "OLD", .system_qty = 4});
  Stage("u", "P1", "B", 1);
  ASSERT_EQ(Finish("u", true)["success"], true);
  for (const char* id : {"u", "never-staged"}) {  // a second finish, and a wrong id
    Json again = Finish(id, true);
    // Comparing the dumped text also proves that the answer has no further fields, such as counts
    // or store details.
    EXPECT_EQ(again.dump(), Json({{"success", false}, {"message", NOTHING_STAGED_MESSAGE}}).dump());
  }
  EXPECT_EQ(General().size(), 1u);
  EXPECT_EQ(General()[0]["product_code"], "P1");
}

// The id is written in Arabic letters, which the reduction drops, so the finish sees an empty id.
TEST_F(StockUploadFinish, WithoutAnUploadIdAnswersTheClientTotal) {
  AddStock({.product_code = "P1", .system_qty = 4});
  Stage("x", "P9", "B", 1);
  // `replace` is true here, yet P1 must survive: this path deletes no stock.
  Json answer = Finish("رفع", true, 12, "ST-002");
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["added_count"], 12);
  EXPECT_EQ(answer["message"], "تم رفع المخزون العام (12 سطر).");
  EXPECT_EQ(answer["store_details"]["store"]["store_no"], "ST-002");
  EXPECT_FALSE(answer.contains("updated_count"));
  EXPECT_EQ(General().size(), 1u);  // the staging table was not read
  EXPECT_EQ(StagedRows("x"), 1);
}

// The upload is finished for ST-001, but the lines of ST-002 must change as well.
TEST_F(StockUploadFinish, CountedLinesOfEveryStoreTakeTheNewFigures) {
  AddStock({.product_code = "P1", .batch_number = "AB1", .system_qty = 1, .cost_price = 1});
  AddEntry({.store_no = "ST-001", .product_code = "P1", .batch_number = "AB1", .counted_qty = 2, .system_qty = 1});
  AddEntry({.store_no = "ST-002", .product_code = "P1", .batch_number = "AB1", .counted_qty = 3, .system_qty = 1});
  // A counted batch the stock does not hold; it must come out marked as new.
  AddEntry({.store_no = "ST-002", .product_code = "P1", .batch_number = "ZZ", .counted_qty = 1});
  // Staged in lower case, so the counted AB1 lines can match only after the fold has upper-cased
  // the batch.
  Stage("u", "P1", "ab1", 40, 4.5);
  Json answer = Finish("u", false, 0, "ST-001");
  ASSERT_EQ(answer["success"], true);
  EXPECT_EQ(answer["updated_count"], 1);
  auto lines = Rows("SELECT store_no, batch_number, system_qty, is_new_batch, cost_price FROM stocktake_entries ORDER BY id");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["system_qty"], 40.0);
  EXPECT_EQ(lines[1]["system_qty"], 40.0);
  EXPECT_EQ(lines[1]["cost_price"], 4.5);
  EXPECT_EQ(lines[2]["is_new_batch"], 1);
  EXPECT_EQ(answer["store_details"]["store"]["store_no"], "ST-001");
}

// ST-404 does not exist; the finish still succeeds and describes ST-002, the store added last.
TEST_F(StockUploadFinish, AStoreTheProfileLacksGetsTheNewestStoresDetails) {
  Stage("u", "P1", "B", 1);
  Json answer = Finish("u", true, 0, "ST-404");
  EXPECT_EQ(answer["store_details"]["store"]["store_no"], "ST-002");
}

}  // namespace
}  // namespace kestov
