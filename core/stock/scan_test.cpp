#include "core/stock/scan.h"

#include <functional>
#include <string>
#include <vector>

#include "core/codes/gs1_dates.h"
#include "core/stock/store_details.h"
#include "core/util/json_value.h"
#include "core/stock/stock_test_support.h"

namespace kestov {
namespace {

using testing_support::gs1;
using testing_support::StockTest;

constexpr const char* GTIN = "06221234567890";

class StockScan : public StockTest {
 protected:
  void SetUp() override {
    StockTest::SetUp();
    AddStore("ST-001");
    AddStore("ST-002");
    AddProduct("100200", "بانادول", GTIN, 0, 25, "PANADOL");
  }
  Json Scan(const std::string& code, const std::string& store = "ST-001", bool force = false,
            const std::string& product_code = "", bool light = true) {
    auto r = stock_scan(ctx(), code, store, force, product_code, light);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json(nullptr);
  }
  Json Lines(const std::string& store = "ST-001") {
    return rows("SELECT batch_number, counted_qty, system_qty, is_new_batch FROM stocktake_entries WHERE store_no = ? "
                "ORDER BY id",
                {store});
  }
};

TEST_F(StockScan, RecognitionOrder) {
  // Each pair: the card a code names, and a card whose extra barcode is that code.
  AddProduct("123456", "six digits");
  AddProduct("999001", "barcode 123456");
  exec("INSERT INTO product_barcodes (product_code, barcode) VALUES ('999001', '123456')");
  AddProduct("6221234567893", "coded like a barcode");
  AddProduct("999002", "barcode 6221234567893");
  exec("INSERT INTO product_barcodes (product_code, barcode) VALUES ('999002', '6221234567893')");
  AddProduct("AB123", "coded with letters");
  AddProduct("999003", "barcode AB123");
  exec("INSERT INTO product_barcodes (product_code, barcode) VALUES ('999003', 'AB123')");
  struct Case { const char* code; const char* card; };
  const Case cases[] = {
      {"123456", "123456"},                // up to 8 digits: a product code first
      {"6221234567893", "999002"},         // a retail barcode: the GTIN search first
      {"AB123", "999003"},                 // letters: never read as a product code first
      {GTIN, "100200"},                   // the card's own GTIN
  };
  for (const auto& c : cases) {
    Json a = Scan(c.code);
    EXPECT_EQ(a["requires_batch_entry"], true) << c.code;
    EXPECT_EQ(a["product"]["code"], c.card) << c.code;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 0);
}

TEST_F(StockScan, AProductOfTheGeneralStockWithoutACardAsksForTheCatalogueFirst) {
  AddStock("7001", "B1", "2027-01", 5);
  exec("INSERT INTO inventory_records (product_code, barcode, system_qty, store_no) VALUES "
       "('7002', '6220000000099', 3, 'GENERAL'), ('7003', '', 4, 'ST-001')");
  const struct {
    std::string code;
    std::string shown;
    bool in_stock;
  } cases[] = {
      {"7001", "7001", true},                                     // its product code
      {gs1("06220000000099", "L1", "S1"), "06220000000099", true},  // a pack whose barcode is in the stock file
      {"6220000000099", "06220000000099", true},                  // that barcode typed, shown as its GTIN
      {"7003", "7003", false},                                    // a store's row is not the general stock
      {"7004", "7004", false},
  };
  for (const auto& c : cases) {
    Json a = Scan(c.code);
    EXPECT_EQ(a["success"], false) << c.code;
    EXPECT_EQ(a["is_unregistered"], true) << c.code;
    EXPECT_EQ(a["message"], c.in_stock ? "الصنف موجود في ملف المخزون العام وليس له بطاقة صنف (الكود: " + c.shown +
                                             "). استورد بطاقات الأصناف أولاً ثم أعد المسح."
                                       : "الصنف غير مسجل في بطاقات الأصناف (الكود: " + c.shown + ")")
        << c.code;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 0);
}

TEST_F(StockScan, UnregisteredShowsTheGtinOfAGs1ScanAndTheCleanedTypedCode) {
  Json a = Scan(gs1("06220000000001", "L1", "S1"));
  EXPECT_EQ(a["success"], false);
  EXPECT_EQ(a["is_unregistered"], true);
  EXPECT_EQ(a["message"], "الصنف غير مسجل في بطاقات الأصناف (الكود: 06220000000001)");
  EXPECT_EQ(Scan("zz-77 ")["message"], "الصنف غير مسجل في بطاقات الأصناف (الكود: zz77)");
  EXPECT_EQ(Scan("zz-77 ")["raw"], "zz-77");
  EXPECT_EQ(Scan("   ")["message"], "لم يتم إدخال أو مسح أي كود");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 0);
}

TEST_F(StockScan, ScannedBatchCountsOnItsLineAndOpensTheOtherBatches) {
  AddStock("100200", "X", "2027-12-31", 10, 12.5, 0);
  AddStock("100200", "Y", "2026-06-30", 4);
  AddStock("100200", "Z", "2028-01-31", 7);
  Json first = Scan(gs1(GTIN, "X", "S1"), "ST-001", false, "", false);
  EXPECT_EQ(first["is_new_batch"], false);
  EXPECT_EQ(first["message"],
            "تم جرد: PANADOL | باتش: X | صلاحية: 2027-12-31 | رصيد المخزون: 10.0 | الفعلي: 1 | بيع: 25.0 | تكلفة: 12.5");
  EXPECT_EQ(first["store_details"]["stats"]["counted_lines"], 3);
  EXPECT_EQ(Lines().dump(), R"([{"batch_number":"X","counted_qty":1.0,"system_qty":10.0,"is_new_batch":0},)"
                            R"({"batch_number":"Y","counted_qty":0.0,"system_qty":4.0,"is_new_batch":0},)"
                            R"({"batch_number":"Z","counted_qty":0.0,"system_qty":7.0,"is_new_batch":0}])");
  Json second = Scan(gs1(GTIN, "X", "S2"));
  EXPECT_EQ(second["counted_qty"], 2);
  EXPECT_EQ(second["entry_id"], first["entry_id"]);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 3);
  EXPECT_EQ(row("SELECT status FROM stock_stores WHERE store_no = 'ST-001'")["status"], "in_progress");
}

// Batches are compared trimmed and in capitals: the newest line of the
// scanned batch takes the pack, a batch with a loose line of its own and a
// batch the general stock lists twice open no line, or only one.
TEST_F(StockScan, EachBatchHasOneLineAndTheNewestTakesThePack) {
  AddStock("100200", "X", "2027-12-31", 10);
  AddStock("100200", "Y", "2026-06-30", 4);
  AddStock("100200", "y", "2026-09-30", 2);
  AddStock("100200", "Z", "2028-01-31", 7);
  const int64_t older = AddLine("ST-001", "100200", "X", 1);
  const int64_t newer = AddLine("ST-001", "100200", " x", 5);
  AddLine("ST-001", "100200", "z ", 0);
  AddLine("ST-002", "100200", "Y", 3);  // another store's line opens nothing here
  Json a = Scan(gs1(GTIN, "X", "S1"));
  EXPECT_EQ(a["entry_id"], newer);
  EXPECT_EQ(a["counted_qty"], 6);
  EXPECT_EQ(Counted(older), 1);
  EXPECT_EQ(rows("SELECT batch_number, counted_qty FROM stocktake_entries WHERE store_no = 'ST-001' ORDER BY id").dump(),
            R"([{"batch_number":"X","counted_qty":1.0},{"batch_number":" x","counted_qty":6.0},)"
            R"({"batch_number":"z ","counted_qty":0.0},{"batch_number":"Y","counted_qty":0.0}])");
}

TEST_F(StockScan, LinesTakeTheirPlaceInTheOrderOfFirstCounts) {
  AddStock("100200", "X", "2027-12-31", 10);
  AddStock("100200", "Y", "2026-06-30", 4);
  AddProduct("100300", "أموكسيل", "06221234567906", 0, 30, "AMOXIL");
  // A line already counted elsewhere holds the last place so far.
  exec("INSERT INTO stocktake_entries (product_code, batch_number, counted_qty, store_no, count_seq) "
       "VALUES ('OLD', 'B', 1, 'ST-002', 7)");
  auto seq = [&](const std::string& code, const std::string& batch) {
    return row("SELECT count_seq, first_counted_at FROM stocktake_entries WHERE product_code = ? AND batch_number = ? "
               "AND store_no = 'ST-001'",
               {code, batch});
  };
  Scan(gs1(GTIN, "X", "S1"));                       // counted at once; Y opened at 0, not yet counted
  Scan(gs1("06221234567906", "", "S2"), "ST-001");  // a second product, without a batch
  Scan(gs1(GTIN, "X", "S3"));                       // a second pack keeps the line's place
  Scan(gs1(GTIN, "Y", "S4"));                       // the opened line counted later
  EXPECT_EQ(seq("100200", "X")["count_seq"], 8);
  EXPECT_EQ(seq("100300", "")["count_seq"], 9);
  EXPECT_EQ(seq("100200", "Y")["count_seq"], 10);
  for (auto [code, batch] : {std::pair{"100200", "X"}, {"100300", ""}, {"100200", "Y"}}) {
    const Json first = seq(code, batch)["first_counted_at"];
    ASSERT_TRUE(first.is_string()) << code << batch;
    EXPECT_EQ(first.get<std::string>().size(), 19u) << code << batch;  // YYYY-MM-DD HH:MM:SS, local time
  }
}

TEST_F(StockScan, ABatchTheGeneralStockLacksIsANewBatch) {
  AddStock("100200", "X", "2027-12-31", 10);
  Json a = Scan(gs1(GTIN, "Q9", "S1"));
  EXPECT_EQ(a["is_new_batch"], true);
  EXPECT_EQ(a["system_qty"], 0);
  std::string message = a["message"];
  EXPECT_TRUE(message.ends_with(" (⚠️ باتش جديد)")) << message;
}

TEST_F(StockScan, ALooseLineBatchIsFoundAndKeepsItsText) {
  int64_t line = AddLine("ST-001", "100200", "ab12 ", 2, 12);
  exec("UPDATE stocktake_entries SET expiry_date = '2026-01-31' WHERE id = ?", {line});
  AddStock("100200", "AB12", "2029-01-31", 40);
  Json a = Scan(gs1(GTIN, "AB12", "S1"));
  EXPECT_EQ(a["entry_id"], line);
  EXPECT_EQ(a["system_qty"], 12);
  EXPECT_EQ(a["expiry_date"], "2026-01-31");
  EXPECT_EQ(row("SELECT batch_number, counted_qty FROM stocktake_entries WHERE id = ?", {line}).dump(),
            R"({"batch_number":"ab12 ","counted_qty":3.0})");
}

TEST_F(StockScan, ASerialCountsOncePerStore) {
  AddStock("100200", "X", "2027-12-31", 10);
  Json first = Scan(gs1(GTIN, "X", "SER1"));
  ASSERT_EQ(first["success"], true);
  Json again = Scan(gs1(GTIN, "X", "SER1"));
  EXPECT_EQ(again["success"], false);
  EXPECT_EQ(again["is_duplicate_serial"], true);
  EXPECT_EQ(again["message"], "⚠️ تنبيه: العبوة ذات السيريال (SER1) تم مسحها مسبقاً! تم منع تكرار الحساب.");
  EXPECT_EQ(Counted(first["entry_id"]), 1);
  // Kept as the stores are counted apart: the same pack counts in another store.
  EXPECT_EQ(Scan(gs1(GTIN, "X", "SER1"), "ST-002")["success"], true);
  EXPECT_EQ(rows("SELECT serial_number, batch_number, store_no, entry_id FROM stocktake_scanned_serials ORDER BY id").size(), 2u);
  EXPECT_EQ(row("SELECT batch_number, entry_id FROM stocktake_scanned_serials WHERE store_no = 'ST-001'").dump(),
            Json({{"batch_number", "X"}, {"entry_id", first["entry_id"]}}).dump());
}

TEST_F(StockScan, BatchListForAScanWithoutBatch) {
  AddStock("100200", "ab1 ", "2026-01-31", 2, 5, 0);
  AddStock("100200", "AB1", "2026-01-31", 3, 9, 0);
  AddStock("100200", "-", "2026-05", 1);
  AddStock("100200", "", " ", 6);
  AddStock("100200", "none", "None", 1);
  int64_t counted = AddLine("ST-001", "100200", "AB1", 4, 99);
  exec("UPDATE stocktake_entries SET expiry_date = '2026-01-31' WHERE id = ?", {counted});
  int64_t extra = AddLine("ST-001", "100200", "NEWB", 1);
  AddLine("ST-002", "100200", "OTHER", 8);
  Json a = Scan("100200");
  ASSERT_EQ(a["requires_batch_entry"], true);
  const std::string placeholder = "B" + current_year_month() + "-01";
  // In general-stock order (expiry text, then id): the blank expiry sorts first.
  Json want = Json::array({
      {{"batch_number", placeholder}, {"expiry_date", ""}, {"system_qty", 6}, {"counted_qty", 0},
       {"cost_price", 5}, {"selling_price", 25}, {"entry_id", nullptr}, {"is_new_batch", 0},
       {"is_manual_batch", 1}, {"requires_manual_entry", true}},
      {{"batch_number", "AB1"}, {"expiry_date", "2026-01-31"}, {"system_qty", 5}, {"counted_qty", 4},
       {"cost_price", 5}, {"selling_price", 25}, {"entry_id", counted}, {"is_new_batch", 0}},
      {{"batch_number", "-"}, {"expiry_date", "2026-05"}, {"system_qty", 1}, {"counted_qty", 0},
       {"cost_price", 5}, {"selling_price", 25}, {"entry_id", nullptr}, {"is_new_batch", 0}},
      // "none" is a batch like any other, so the option is not flagged and keeps its expiry text.
      {{"batch_number", "NONE"}, {"expiry_date", "None"}, {"system_qty", 1}, {"counted_qty", 0},
       {"cost_price", 5}, {"selling_price", 25}, {"entry_id", nullptr}, {"is_new_batch", 0}},
      // Known only from a line: after the general stock, flagged.
      {{"batch_number", "NEWB"}, {"expiry_date", ""}, {"system_qty", 0}, {"counted_qty", 1},
       {"cost_price", 5}, {"selling_price", 25}, {"entry_id", extra}, {"is_new_batch", 1},
       {"is_manual_batch", 1}, {"requires_manual_entry", true}},
  });
  EXPECT_EQ(a["batches"].dump(), want.dump());
  // A typed code: the scan's GTIN is the cleaned code.
  EXPECT_EQ(a["product"].dump(),
            R"({"code":"100200","name":"PANADOL","barcode":"06221234567890","gtin":"100200","item_type":"medicine","cost_price":5,"selling_price":25})");
  EXPECT_EQ(a["store_no"], "ST-001");
}

TEST_F(StockScan, BatchListOfAProductWithNothingIsOnePlaceholder) {
  AddProduct("555", "شراب", "", 3, 7);
  Json a = Scan("555");
  Json want = Json::array({{{"batch_number", "B" + current_year_month() + "-01"}, {"expiry_date", ""},
                            {"system_qty", 0}, {"counted_qty", 0}, {"cost_price", 3}, {"selling_price", 7},
                            {"entry_id", nullptr}, {"is_new_batch", 1}, {"is_manual_batch", 1},
                            {"requires_manual_entry", true}}});
  EXPECT_EQ(a["batches"].dump(), want.dump());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 0);
}

TEST_F(StockScan, DirectAddGoesToTheFirstExpiringBatchNotYetFull) {
  AddStock("100200", "B", "2025-06-30", 3);
  AddStock("100200", "A", "2025-01-31", 2);
  AddStock("100200", "C", "2025-09-30", 1);
  int64_t a = AddLine("ST-001", "100200", "A", 2, 2);
  int64_t b = AddLine("ST-001", "100200", "B", 1, 3);
  struct Step { const char* want_batch; double want_count; };
  const Step steps[] = {
      {"B", 2},  // A is full
      {"B", 3},
      {"C", 1},  // C's line made on the first direct add, counted now
      {"C", 2},  // everything full: the batch that sorts last
  };
  for (const auto& s : steps) {
    Json r = Scan("100200", "ST-001", true);
    EXPECT_EQ(r["batch_number"], s.want_batch);
    EXPECT_EQ(r["counted_qty"], s.want_count);
    EXPECT_EQ(r["is_new_batch"], false);
  }
  EXPECT_EQ(Counted(a), 2);
  EXPECT_EQ(Counted(b), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 3);
}

TEST_F(StockScan, DirectAddWithoutGeneralStockUsesOneLineWithoutBatch) {
  Json first = Scan("100200", "ST-001", true);
  EXPECT_EQ(first["batch_number"], "");
  EXPECT_EQ(first["system_qty"], 0);
  EXPECT_EQ(first["message"],
            "تم جرد: PANADOL | باتش: - | صلاحية: - | رصيد المخزون: 0.0 | الفعلي: 1 | بيع: 25.0 | تكلفة: 0.0");
  exec("UPDATE stocktake_entries SET system_qty = 5");
  Json second = Scan("100200", "ST-001", true);
  EXPECT_EQ(second["entry_id"], first["entry_id"]);
  EXPECT_EQ(second["counted_qty"], 2);
  EXPECT_EQ(second["system_qty"], 0);
}

TEST_F(StockScan, ASerialWithoutBatchIsRecordedOnTheBatchItWasCountedOn) {
  AddStock("100200", "A", "2025-01-31", 2);
  std::string serial_only = "01" + std::string(GTIN) + "17271231" + "21SN9";
  Json r = Scan(serial_only);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["batch_number"], "A");
  EXPECT_EQ(row("SELECT batch_number, entry_id FROM stocktake_scanned_serials").dump(),
            Json({{"batch_number", "A"}, {"entry_id", r["entry_id"]}}).dump());
  EXPECT_EQ(Scan(serial_only)["is_duplicate_serial"], true);
}

TEST_F(StockScan, LightAndFullAnswers) {
  AddStock("100200", "X", "2027-12-31", 10);
  Json light = Scan(gs1(GTIN, "X", "S1"), "ST-001", false, "", true);
  EXPECT_TRUE(light["store_details"].is_null());
  EXPECT_EQ(light["light"], true);
  EXPECT_EQ(light["entry"]["id"], light["entry_id"]);
  EXPECT_EQ(light["store_no"], "ST-001");
  Json full = Scan(gs1(GTIN, "X", "S2"), "ST-001", false, "", false);
  EXPECT_FALSE(full.contains("light"));
  EXPECT_FALSE(full.contains("entry"));
  EXPECT_EQ(full["store_details"]["stats"]["scanned_serials_count"], 2);
  std::vector<std::string> keys;
  for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "requires_batch_entry", "direct_scan", "entry_id", "product_code",
                                            "product_name", "batch_number", "expiry_date", "serial", "system_qty",
                                            "counted_qty", "cost_price", "selling_price", "is_new_batch", "message",
                                            "store_details"}));
}

// A caller that sends answers as text gets the store's details as text,
// which put in place of the null member give the answer the Json gives.
TEST_F(StockScan, AFullAnswerMayCarryTheStoreDetailsAsText) {
  AddStock("100200", "X", "2027-12-31", 10);
  ApiContext& c = ctx();
  c.store_details_as_text = true;
  auto r = stock_scan(c, gs1(GTIN, "X", "S1"), "ST-001", false, "", false);
  ASSERT_TRUE(r.ok()) << r.error();
  Json answer = *r;
  EXPECT_TRUE(answer["store_details"].is_null());
  const std::string details = std::exchange(c.store_details_text, {});
  c.store_details_as_text = false;
  auto now = store_details(c, "ST-001", "");
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(details, json_text(*now));
  Json whole = answer;
  whole["store_details"] = *now;
  EXPECT_EQ(json_text_with_member(answer, "store_details", details), json_text(whole));
  // A light answer leaves no text.
  c.store_details_as_text = true;
  ASSERT_TRUE(stock_scan(c, gs1(GTIN, "X", "S2"), "ST-001", false, "", true).ok());
  EXPECT_TRUE(c.store_details_text.empty());
}

TEST_F(StockScan, CardCostComesFromTheFirstGeneralRowWithOne) {
  AddStock("100200", "E1", "2025-01-01", 1, 0, 0);
  AddStock("100200", "E2", "2025-02-01", 1, 7.5, 0);
  Json r = Scan("100200", "ST-001", true);
  EXPECT_EQ(r["cost_price"], 7.5);
}

// What a reader read ahead counts as the scan's own reads: the answers are
// those of a scan that read for itself, in another store.
TEST_F(StockScan, AReadAheadGivesTheAnswersOfTheScanItsOwnReadsGive) {
  AddStock("100200", "X", "2027-12-31", 10, 4, 25);
  AddStock("100200", "Y", "2028-06-30", 3);
  struct Case { std::string code, product_code; };
  const Case cases[] = {
      {gs1(GTIN, "X", "S1"), ""},  // a pack with batch and serial
      {gs1(GTIN, "Z", "S2"), ""},  // a batch the general stock lacks
      {GTIN, ""},                  // the batch list
      {"anything", "100200"},      // the card named directly
      {"0000000000000", ""},       // no card
  };
  for (const auto& c : cases) {
    auto ahead = read_scan_ahead(*db_, c.code, c.product_code);
    ASSERT_TRUE(ahead.ok() && *ahead) << c.code;
    auto with = stock_scan(ctx(), c.code, "ST-001", false, c.product_code, true, ahead->get());
    auto without = stock_scan(ctx(), c.code, "ST-002", false, c.product_code, true);
    ASSERT_TRUE(with.ok() && without.ok()) << c.code;
    // What names the store's own lines differs.
    for (Json* a : {&*with, &*without}) {
      for (const char* own : {"entry_id", "entry", "store_no"}) a->erase(own);
      if (a->contains("batches"))
        for (auto& b : (*a)["batches"]) b.erase("entry_id");
    }
    EXPECT_EQ(*with, *without) << c.code;
  }
}

// The reads the scan makes of the cards and the general stock, seen by the
// engine's trace of the statements it runs.
class StockScanAhead : public StockScan {
 protected:
  // The scan of `code` in ST-001 with `ahead`; `reads` counts its statements
  // that read the cards, their barcodes or the general stock.
  Json ScanWith(const std::string& code, const ScanAhead* ahead, int& reads) {
    reads = 0;
    sqlite3_trace_v2(
        db_->handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* counted, void* stmt, void*) -> int {
          const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          for (const char* table : {"FROM products", "FROM product_barcodes", "FROM inventory_records"})
            if (sql.find(table) != std::string::npos) ++*static_cast<int*>(counted);
          return 0;
        },
        &reads);
    auto r = stock_scan(ctx(), code, "ST-001", false, "", true, ahead);
    sqlite3_trace_v2(db_->handle(), 0, nullptr, nullptr);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json(nullptr);
  }
};

// Read ahead, then something it read changes before the scan: the scan reads
// again and counts with what is there now. Nothing changed: it reads nothing.
TEST_F(StockScanAhead, IsTakenOnlyWhileTheCardsTheirBarcodesAndTheGeneralStockAreAsItRead) {
  AddProduct("200300", "other", "06229999999990");
  exec("INSERT INTO product_barcodes (product_code, barcode, barcode_type) VALUES ('200300', 'OLD1', 'extra')");
  AddStock("100200", "X", "2027-12-31", 10);
  struct Case {
    const char* what;
    std::string code;
    std::function<void()> change;
    std::function<void(const Json&)> expect;
  };
  const Case cases[] = {
      {"nothing changed", gs1(GTIN, "X", "S1"), [] {},
       [](const Json& a) { EXPECT_EQ(field_or_null(a, "system_qty"), 10); }},
      {"a new card", "NEW1",
       [&] { AddProduct("300400", "new", "NEW1"); },
       [](const Json& a) { EXPECT_EQ(field_or_null(field_or_null(a, "product"), "code"), "300400"); }},
      {"a barcode row rewritten", "NEW2",
       [&] { exec("UPDATE product_barcodes SET barcode = 'NEW2' WHERE barcode = 'OLD1'"); },
       [](const Json& a) { EXPECT_EQ(field_or_null(field_or_null(a, "product"), "code"), "200300"); }},
      {"a card's price", gs1(GTIN, "X", "S2"),
       [&] { exec("UPDATE products SET selling_price = 31 WHERE code = '100200'"); },
       [](const Json& a) { EXPECT_EQ(field_or_null(a, "selling_price"), 31); }},
      {"the general stock", gs1(GTIN, "X", "S3"),
       [&] { exec("UPDATE inventory_records SET system_qty = 12 WHERE product_code = '100200'"); },
       [](const Json& a) { EXPECT_EQ(field_or_null(a, "system_qty"), 12); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM stocktake_entries");
    auto ahead = read_scan_ahead(*db_, c.code, "");
    ASSERT_TRUE(ahead.ok() && *ahead);
    c.change();
    int reads = 0;
    Json answer = ScanWith(c.code, ahead->get(), reads);
    c.expect(answer);
    if (std::string(c.what) == "nothing changed") {
      EXPECT_EQ(reads, 0);
    } else {
      EXPECT_GT(reads, 0);
    }
  }
  // Read ahead for another code: not taken.
  auto other = read_scan_ahead(*db_, gs1(GTIN, "X", "S9"), "");
  ASSERT_TRUE(other.ok() && *other);
  int reads = 0;
  ScanWith(gs1(GTIN, "X", "S8"), other->get(), reads);
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace kestov
