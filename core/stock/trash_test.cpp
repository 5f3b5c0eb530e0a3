/*
 * Runs the counting trash end to end against the test database: lines are counted by scans or
 * inserted directly, deleted through the stock calls, then restored or listed. The tests share one
 * fixture, which sets up two stores and one product, and its helpers hand back the answer's JSON
 * so that a test can go straight to a key. The answers alone don't show which rows moved, so the
 * checks also read the entry, trash and serial tables by SQL.
 */
#include "core/stock/trash.h"

#include "core/stock/line_edits.h"
#include "core/stock/scan.h"
#include "core/stock/stock_test_support.h"

namespace kestov {
namespace {

using testing_support::gs1;
using testing_support::StockTest;

constexpr const char* GTIN = "06221234567890";

class Trash : public StockTest {
 protected:
  void SetUp() override {
    StockTest::SetUp();
    AddStore("ST-001");
    AddStore("ST-002");
    AddProduct("100200", "بانادول", GTIN, 4, 25, "PANADOL");
  }
  // Counts one pack in ST-001. The ASSERT macros need a void function, so an error is recorded
  // with EXPECT and a null Json is returned in place of the answer.
  Json Scan(const std::string& batch, const std::string& serial) {
    auto r = stock_scan(ctx(), gs1(GTIN, batch, serial), "ST-001", false, "", true);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json(nullptr);
  }
  // Without an argument the empty id reaches the restore, which then takes the newest batch of
  // ST-001.
  Json Restore(const std::string& batch_id = "") {
    auto r = stock_trash_restore(ctx(), "ST-001", batch_id);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json(nullptr);
  }
  // The ORDER BY keeps the dumped text comparable from run to run.
  Json Serials() { return rows("SELECT serial_number, entry_id FROM stocktake_scanned_serials ORDER BY serial_number"); }
};

TEST_F(Trash, DeletingALineReleasesExactlyItsSerials) {
  int64_t line = Scan("X", "S1")["entry_id"];
  // The second pack joins the same line, which is why the trashed quantity below is 2 with two
  // serials.
  Scan("X", "S2");
  // A second line of the same product and batch, with a pack of its own.
  int64_t twin = AddLine("ST-001", "100200", "X", 1);
  // S3 shares product, batch and store with the first line's packs and differs only in entry_id. A
  // delete that picked serials by those three columns would wrongly release it too.
  exec("INSERT INTO stocktake_scanned_serials (serial_number, product_code, batch_number, store_no, entry_id) "
       "VALUES ('S3', '100200', 'X', 'ST-001', ?)", {twin});
  exec("UPDATE stocktake_entries SET counted_by = 'Phone 1' WHERE id = ?", {line});
  // Read before the delete, because the row is gone afterwards and its stamps could only be
  // compared with the trash copy itself.
  Json before = row("SELECT count_seq, first_counted_at FROM stocktake_entries WHERE id = ?", {line});

  auto r = stock_delete_item(ctx(), line, "ST-001");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["success"], true);
  EXPECT_EQ(Serials().dump(), Json::array({{{"serial_number", "S3"}, {"entry_id", twin}}}).dump());
  Json trashed = row("SELECT reason, entry_id, counted_qty, restored, count_seq, first_counted_at, counted_by, serials "
                     "FROM stocktake_trash");
  EXPECT_EQ(trashed["reason"], "حذف بند");
  EXPECT_EQ(trashed["entry_id"], line);
  EXPECT_EQ(trashed["counted_qty"], 2.0);
  EXPECT_EQ(trashed["restored"], 0);
  EXPECT_EQ(trashed["count_seq"], before["count_seq"]);
  EXPECT_EQ(trashed["counted_by"], "Phone 1");
  // The column holds the serial records as JSON text, so they are parsed before they can be
  // counted and indexed.
  Json serials = Json::parse(trashed["serials"].get<std::string>());
  ASSERT_EQ(serials.size(), 2u);
  EXPECT_EQ(serials[0]["serial_number"], "S1");

  // The released pack counts again; the twin's pack still does not.
  EXPECT_EQ(Scan("X", "S1")["success"], true);
  EXPECT_EQ(Scan("X", "S3")["is_duplicate_serial"], true);
}

TEST_F(Trash, RestoreBringsTheLineBackWhole) {
  int64_t line = Scan("X", "S1")["entry_id"];
  Scan("X", "S2");
  exec("UPDATE stocktake_entries SET counted_by = 'Phone 1' WHERE id = ?", {line});
  Json before = row("SELECT count_seq, first_counted_at, counted_by FROM stocktake_entries WHERE id = ?", {line});
  AddLine("ST-001", "100200", "OTHER", 1);  // counted after: a later count_seq
  ASSERT_TRUE(stock_delete_item(ctx(), line, "ST-001").ok());

  Json r = Restore();
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["restored_count"], 1);
  EXPECT_EQ(r["skipped_count"], 0);
  EXPECT_EQ(r["message"], "تم استرجاع 1 بند جرد محذوف بنجاح.");
  // The line is looked up by batch, not by its old id, so the test doesn't depend on which id the
  // restored row gets.
  Json back = row("SELECT id, counted_qty, count_seq, first_counted_at, counted_by FROM stocktake_entries "
                  "WHERE batch_number = 'X'");
  EXPECT_EQ(back["counted_qty"], 2.0);
  // OTHER was counted in between, so a restore that numbered the line afresh would not give back
  // the old value.
  EXPECT_EQ(back["count_seq"], before["count_seq"]);
  EXPECT_EQ(back["first_counted_at"], before["first_counted_at"]);
  EXPECT_EQ(back["counted_by"], "Phone 1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_scanned_serials WHERE entry_id = ?", {back["id"].get<int64_t>()}), 2);
  // One pack counts once: the restored packs are known again.
  EXPECT_EQ(Scan("X", "S1")["is_duplicate_serial"], true);
  EXPECT_EQ(scalar("SELECT restored FROM stocktake_trash"), 1);
  // The trash row stays in the table marked as restored, and a second restore must pass over it.
  EXPECT_EQ(Restore()["message"], "لا توجد بنود جرد محذوفة لهذا الاستور في سلة المحذوفات.");
}

TEST_F(Trash, ALineCountedAgainKeepsItsTrashRowUnrestored) {
  int64_t line = Scan("X", "S1")["entry_id"];
  ASSERT_TRUE(stock_delete_item(ctx(), line, "ST-001").ok());
  // S9 opens a new counted line for the same product and batch, which is what blocks the restore.
  int64_t again = Scan("X", "S9")["entry_id"];
  Json r = Restore();
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["restored_count"], 0);
  EXPECT_EQ(r["skipped_count"], 1);
  EXPECT_EQ(Counted(again), 1);
  EXPECT_EQ(scalar("SELECT restored FROM stocktake_trash"), 0);
  auto list = stock_trash_list(ctx(), "ST-001");
  EXPECT_EQ((*list)["batches"].size(), 1u);
  // A skipped line must not bring its serials back either, or S1 would be known as counted while
  // no line includes it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_scanned_serials WHERE serial_number = 'S1'"), 0);
}

// Two packs go to the trash and the first is counted again on a new line that ends at 0. Whichever
// way it reached 0, the restore must leave a count of 2 with two serial rows, each pack counted
// once.
TEST_F(Trash, RestoreCountsThePacksAlreadyOnTheLineItRefills) {
  // A pack of the deleted line is counted again on a new line, which is then
  // set to 0 by hand, or was left at 0 with its serial by an earlier version.
  for (const bool by_update : {true, false}) {
    // Each round has its own batch, so lines left by the first round can't block or refill those
    // of the second.
    const std::string batch = by_update ? "X" : "Y";
    ASSERT_NE(Scan(batch, batch + "1")["entry_id"], nullptr);
    int64_t line = Scan(batch, batch + "2")["entry_id"];
    ASSERT_TRUE(stock_delete_item(ctx(), line, "ST-001").ok());
    int64_t again = Scan(batch, batch + "1")["entry_id"];
    if (by_update) ASSERT_TRUE(stock_update_qty(ctx(), again, 0, "ST-001", true).ok());
    else exec("UPDATE stocktake_entries SET counted_qty = 0 WHERE id = ?", {again});

    Json r = Restore();
    EXPECT_EQ(r["restored_count"], 1) << batch;
    EXPECT_EQ(Counted(again), 2) << batch;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_scanned_serials WHERE entry_id = ?", {again}), 2) << batch;
  }
}

TEST_F(Trash, RestoreRefillsAZeroLineAndRestoresEveryRowOfABatch) {
  int64_t a = AddLine("ST-001", "100200", "A", 3);
  int64_t b = AddLine("ST-001", "100200", "A", 2);  // a twin of the same batch
  int64_t c = AddLine("ST-001", "100200", "C", 4);
  // Five ids stand for three lines, since c is repeated and 999 matches nothing. The message says
  // 5, while the restore below brings back 3.
  auto r = stock_bulk_delete(ctx(), {a, b, c, c, 999}, "ST-001");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["message"], "تم حذف 5 صنف بنجاح");
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT batch_id) FROM stocktake_trash"), 1);
  // A line at 0 doesn't block a restore: the trashed C line refills it to 4 instead of adding a
  // second C line.
  int64_t zero = AddLine("ST-001", "100200", "C", 0);  // filled from the general stock meanwhile

  Json restored = Restore();
  EXPECT_EQ(restored["restored_count"], 3);
  EXPECT_EQ(Counted(zero), 4);
  // Both A twins come back as separate lines. The first one restored already gives the store a
  // counted A line, and that must not make the second one count as skipped.
  EXPECT_EQ(rows("SELECT batch_number, counted_qty FROM stocktake_entries ORDER BY batch_number, counted_qty").dump(),
            R"([{"batch_number":"A","counted_qty":2.0},{"batch_number":"A","counted_qty":3.0},{"batch_number":"C","counted_qty":4.0}])");
  EXPECT_EQ(row("SELECT status FROM stock_stores WHERE store_no = 'ST-001'")["status"], "in_progress");
}

TEST_F(Trash, BulkDeleteWithoutIdsIsRefusedAndZeroLinesLeaveNoCopy) {
  auto none = stock_bulk_delete(ctx(), {}, "ST-001");
  // The refusal is an ordinary answer with success false, not an error result, so it can be
  // dereferenced.
  EXPECT_EQ(none->dump(), R"({"success":false,"message":"لم يتم تحديد أي أصناف للحذف"})");
  int64_t zero = AddLine("ST-001", "100200", "Z", 0);
  ASSERT_TRUE(stock_delete_item(ctx(), zero, "ST-001").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_trash"), 0);
  // Another store's line is out of reach.
  int64_t there = AddLine("ST-002", "100200", "Z", 5);
  // Naming the wrong store still succeeds, so only the unchanged count shows that nothing was
  // deleted.
  ASSERT_TRUE(stock_delete_item(ctx(), there, "ST-001").ok());
  EXPECT_EQ(Counted(there), 5);
}

TEST_F(Trash, ListShowsTheTwentyNewestBatchesAndOlderOnesStillRestore) {
  std::string oldest;
  for (int i = 0; i < 25; ++i) {
    int64_t line = AddLine("ST-001", "100200", "B" + std::to_string(i), 1);
    ASSERT_TRUE(stock_delete_item(ctx(), line, "ST-001").ok());
    // The first batch id is saved here because 25 separate deletions push it off the list of 20.
    if (i == 0) oldest = row("SELECT batch_id FROM stocktake_trash WHERE entry_id = ?", {line})["batch_id"];
  }
  auto list = stock_trash_list(ctx(), "ST-001");
  ASSERT_EQ((*list)["batches"].size(), 20u);
  Json newest = (*list)["batches"][0];
  EXPECT_EQ(newest["items"], 1);
  EXPECT_EQ(newest["reason"], "حذف بند");
  EXPECT_EQ(Restore(oldest)["restored_count"], 1);
  EXPECT_EQ(row("SELECT batch_number FROM stocktake_entries")["batch_number"], "B0");
  // A blank id is not an empty one: 24 batches still wait, yet nothing is restored, where "" would
  // have taken the newest.
  EXPECT_EQ(Restore("   ")["message"], "لا توجد بنود لاسترجاعها.");
}

}  // namespace
}  // namespace kestov
