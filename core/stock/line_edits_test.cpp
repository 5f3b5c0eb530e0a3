/*
 * Runs the three hand edits of a counted line (batch save, quantity update, line edit) against a
 * test database. The tests put in stock, lines or scans, call an edit, and check both its answer
 * and the row it left. Scans come in where serial records matter, because a line set to 0 must let
 * its packs be counted again. In the release and the edit test the cases work on one line in turn,
 * so their order is part of the expected values.
 */
#include "core/stock/line_edits.h"

#include <functional>

#include "core/stock/scan.h"
#include "core/stock/stock_test_support.h"

namespace kestov {
namespace {

using testing_support::StockTest;

class LineEdits : public StockTest {
 protected:
  void SetUp() override {
    StockTest::SetUp();
    AddStore("ST-001");
    AddStore("ST-002");
    // The cost of 4 comes back in the new-batch test, and the English name, not the Arabic one, in
    // the saved message.
    AddProduct("100200", "بانادول", "06221234567890", 4, 25, "PANADOL");
  }
  // Fills in the store and product that a case leaves blank, so a case names just the fields it is
  // about; a blank store or code can therefore not be tested through it. A failed call is reported
  // and gives null, which keeps the test from reading a result that is not there.
  Json Save(BatchQtyRequest req, bool light = true) {
    if (req.store_no.empty()) req.store_no = "ST-001";
    if (req.product_code.empty()) req.product_code = "100200";
    auto r = stock_save_batch_qty(ctx(), req, light);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json(nullptr);
  }
};

TEST_F(LineEdits, SavingABatchQuantityOverwritesIt) {
  // The requests below name no expiry, stock or prices, so the 2027-01-31, 10, 3 and 20 expected
  // in the line come from this row. The card's cost of 4 would show if the row were passed over.
  AddStock("100200", "X", "2027-01-31", 10, 3, 20);
  Json first = Save({.batch_number = "X", .counted_qty = 3});
  Json second = Save({.batch_number = "X", .counted_qty = 5}, false);
  // The second save finds the first one's line by product and batch, so the count ends at 5 and
  // not at 3 + 5 = 8.
  EXPECT_EQ(second["entry_id"], first["entry_id"]);
  EXPECT_EQ(second["message"], "تم حفظ: PANADOL | تشغيلة: X | الفعلي: 5.0");
  // The query has no WHERE, so the single row it expects also proves that no second line was made.
  EXPECT_EQ(rows("SELECT batch_number, expiry_date, system_qty, counted_qty, cost_price, selling_price, is_new_batch "
                 "FROM stocktake_entries").dump(),
            R"([{"batch_number":"X","expiry_date":"2027-01-31","system_qty":10.0,"counted_qty":5.0,"cost_price":3.0,"selling_price":20.0,"is_new_batch":0}])");
  EXPECT_EQ(second["store_details"]["stats"]["counted_qty"], 5.0);
  EXPECT_EQ(row("SELECT status FROM stock_stores WHERE store_no = 'ST-001'")["status"], "in_progress");
}

// For each edit a serial is scanned, the line set to 0 and the same serial scanned again. If its
// record outlived the edit, the second scan would be refused as a duplicate instead of bringing
// the count from 0 to 1.
TEST_F(LineEdits, ALineSetToZeroReleasesItsPacks) {
  AddStock("100200", "X", "2027-12-31", 10);
  auto scan = [&](const std::string& serial) {
    auto r = stock_scan(ctx(), testing_support::gs1("06221234567890", "X", serial), "ST-001", false, "", true);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json(nullptr);
  };
  struct Case {
    const char* what;
    std::function<bool(int64_t line)> set;  // sets the line's count; true when it was set to 0
  };
  const Case cases[] = {
      {"quantity update", [&](int64_t line) { return stock_update_qty(ctx(), line, 0, "ST-001", true).ok(); }},
      {"batch save",
       [&](int64_t line) {
         return Save({.entry_id = line, .batch_number = "X", .counted_qty = 0})["success"] == true;
       }},
      {"line edit",
       [&](int64_t line) { return stock_edit_item(ctx(), line, {{"counted_qty", 0}}, "ST-001").ok(); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs its own serial, because the second scan of the case before put that one on
    // record again.
    const std::string serial = "S" + std::to_string(++n);
    int64_t line = scan(serial)["entry_id"];
    ASSERT_TRUE(c.set(line)) << c.what;
    // From the second case on, the line holds two records before it is set to 0, the serial
    // scanned again and the new one, and both must go.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_scanned_serials WHERE entry_id = ?", {line}), 0) << c.what;
    Json again = scan(serial);
    EXPECT_EQ(again["success"], true) << c.what << again.dump();
    EXPECT_EQ(again["entry_id"], line) << c.what;
    EXPECT_EQ(Counted(line), 1) << c.what;
  }
  // A count above 0 keeps the packs it holds.
  int64_t line = scan("S9")["entry_id"];
  // The line stands at 1 from the last case and at 2 after S9; raising it to 3 by hand must leave
  // the record of S9, so its next scan is refused.
  ASSERT_TRUE(stock_update_qty(ctx(), line, 3, "ST-001", true).ok());
  EXPECT_EQ(scan("S9")["is_duplicate_serial"], true);
}

TEST_F(LineEdits, SaveFindsItsLineOrMakesOne) {
  int64_t elsewhere = AddLine("ST-002", "100200", "X", 9);
  int64_t empty_batch = AddLine("ST-001", "100200", "", 1);
  struct Case {
    const char* what;
    BatchQtyRequest req;
    int64_t want_line;  // 0: a new line
    const char* want_batch;
    int64_t want_new_batch;
  };
  // This test adds no general stock, so the named batches Q1 and WTA count as new, while the line
  // without a batch does not. On an Arabic keyboard the keys W, T and A type the three letters of
  // the last case.
  const Case cases[] = {
      {"another store's id is ignored", {.entry_id = elsewhere, .batch_number = "Q1", .counted_qty = 2}, 0, "Q1", 1},
      {"a dash is no batch", {.batch_number = "-", .counted_qty = 4}, empty_batch, "", 0},
      {"the Arabic keyboard layout is undone", {.batch_number = "صفش", .counted_qty = 1}, 0, "WTA", 1},
  };
  for (const auto& c : cases) {
    Json r = Save(c.req);
    if (c.want_line) {
      EXPECT_EQ(r["entry_id"], c.want_line) << c.what;
    } else {
      // The id of a new line is not known beforehand, so the check is that the other store's line
      // was not taken.
      EXPECT_NE(r["entry_id"], elsewhere) << c.what;
    }
    EXPECT_EQ(r["entry"]["batch_number"], c.want_batch) << c.what;
    EXPECT_EQ(r["entry"]["is_new_batch"], c.want_new_batch) << c.what;
    EXPECT_EQ(r["entry"]["store_no"], "ST-001") << c.what;
  }
  EXPECT_EQ(Counted(elsewhere), 9);
}

TEST_F(LineEdits, ANewBatchTakesTheRequestValuesElseTheCard) {
  // With no general stock for NEW1, the system quantity 6 and the price 30 come from the request,
  // while the cost it leaves at 0 comes from the card as 4. The slash in the expiry becomes a
  // dash.
  Json r = Save({.batch_number = "NEW1", .expiry_date = "2027/05", .counted_qty = 2, .system_qty = 6, .selling_price = 30});
  EXPECT_EQ(row("SELECT expiry_date, system_qty, cost_price, selling_price, is_new_batch, gtin FROM stocktake_entries WHERE id = ?",
                {r["entry_id"].get<int64_t>()})
                .dump(),
            R"({"expiry_date":"2027-05","system_qty":6.0,"cost_price":4.0,"selling_price":30.0,"is_new_batch":1,"gtin":"06221234567890"})");
}

TEST_F(LineEdits, UpdateQtySetsOnlyALineOfTheWorkingStore) {
  int64_t here = AddLine("ST-001", "100200", "X", 1);
  // Product and batch are the same in both stores, so the store alone decides whether the update
  // may touch a line.
  int64_t there = AddLine("ST-002", "100200", "X", 1);
  auto ok = stock_update_qty(ctx(), here, 2.5, "ST-001", true);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["success"], true);
  EXPECT_EQ((*ok)["entry"]["counted_qty"], 2.5);
  auto missing = stock_update_qty(ctx(), there, 7, "ST-001", true);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->dump(), R"({"success":false,"message":"الصنف غير موجود بالجرد"})");
  EXPECT_EQ(Counted(there), 1);
  auto full = stock_update_qty(ctx(), here, 3, "ST-001", false);
  EXPECT_TRUE((*full).contains("store_details"));
  // A whole number such as 3 must still be stored as a real, not as an integer.
  EXPECT_EQ(row("SELECT typeof(counted_qty) AS t FROM stocktake_entries WHERE id = ?", {here})["t"], "real");
}

TEST_F(LineEdits, EditRewritesTheLineNormalised) {
  AddStock("100200", "AB-12", "2027-01-31", 5);
  int64_t line = AddLine("ST-001", "100200", "x", 3);
  struct Case {
    const char* what;
    Json updates;
    const char* want;
  };
  // The cases build on each other: the third names no expiry and keeps the 2026/05 of the second,
  // and the fourth keeps the cost of 7.5 that the third read from text.
  const Case cases[] = {
      {"no updates: own values normalised", nullptr,
       R"({"counted_qty":3.0,"batch_number":"X","expiry_date":"","cost_price":0.0,"selling_price":0.0,"is_new_batch":1})"},
      {"a batch the general stock holds", Json{{"batch_number", " ab-12 "}, {"expiry_date", " 2026/05 "}},
       R"({"counted_qty":3.0,"batch_number":"AB-12","expiry_date":"2026/05","cost_price":0.0,"selling_price":0.0,"is_new_batch":0})"},
      {"nulls clear", Json{{"counted_qty", nullptr}, {"batch_number", nullptr}, {"cost_price", "7.5"}},
       R"({"counted_qty":0.0,"batch_number":"","expiry_date":"2026/05","cost_price":7.5,"selling_price":0.0,"is_new_batch":0})"},

      {"a date with a time of day is saved as the date", Json{{"expiry_date", "2028-02-28 00:00:00"}},
       R"({"counted_qty":0.0,"batch_number":"","expiry_date":"2028-02-28","cost_price":7.5,"selling_price":0.0,"is_new_batch":0})"},
  };
  for (const auto& c : cases) {
    auto r = stock_edit_item(ctx(), line, c.updates, "ST-001");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["message"], "تم تعديل بيانات الصنف بنجاح") << c.what;
    EXPECT_EQ(row("SELECT counted_qty, batch_number, expiry_date, cost_price, selling_price, is_new_batch FROM "
                  "stocktake_entries WHERE id = ?",
                  {line})
                  .dump(),
              c.want)
        << c.what;
  }
  // The line exists but belongs to ST-001, so asking for it under ST-002 is refused in the answer,
  // not as an error.
  auto elsewhere = stock_edit_item(ctx(), line, Json::object(), "ST-002");
  EXPECT_EQ((*elsewhere)["message"], "الصنف غير موجود بالجرد");
}

}  // namespace
}  // namespace kestov
