// A store counted end to end through the real server.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "core/db/query.h"
#include "tests/support/host_fixture.h"

namespace kestov {
namespace {

using testing_support::TestHost;

// A GTIN of 14 digits, the fixed length that application identifier 01 takes, so no separator
// follows it in a scan. SetUp stores it as both gtin and barcode.
constexpr const char* GTIN = "06221234567890";

// Builds the text of a GS1 code. For batch X and serial S1 it is 01 and the GTIN, 17 and 271231
// (expiry 2027-12-31, as SetUp gives batch X), 10 and X, the separator, then 21 and S1. A batch
// has no fixed length, so only the 0x1D byte ends it. That byte stays a literal of its own because
// a hex escape would swallow the digits 21 after it.
std::string gs1(const std::string& batch, const std::string& serial) {
  return std::string("01") + GTIN + "17271231" + "10" + batch + "\x1D" + "21" + serial;
}

class Counting : public ::testing::Test {
 protected:
  void SetUp() override {
    sql("INSERT INTO products (code, name, name_en, gtin, barcode, cost_price, selling_price) "
        "VALUES ('100200', 'بانادول', 'PANADOL', ?, ?, 4, 25)",
        {std::string(GTIN), std::string(GTIN)});
    sql("INSERT INTO inventory_records (product_code, batch_number, expiry_date, system_qty, store_no) VALUES "
        "('100200', 'X', '2027-12-31', 10, 'GENERAL'), ('100200', 'Y', '2026-06-30', 5, 'GENERAL')");
  }
  // Takes the writer's lock because the host's threads run beside the test. ASSERT leaves only
  // this helper, so a failed statement marks the test failed but the caller goes on.
  void sql(const std::string& text, std::vector<SqlValue> params = {}) {
    std::lock_guard l(host_.state().pool->writer.mu);
    auto r = sql_execute(*host_.state().pool->writer.db, text, std::move(params));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // Gives the rows as an array of objects. After a failed query it gives null, so the caller's
  // comparison fails too instead of throwing.
  Json query(const std::string& text) {
    std::lock_guard l(host_.state().pool->writer.mu);
    auto r = sql_query_rows(*host_.state().pool->writer.db, text);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? Json(std::move(*r)) : Json();
  }
  // The status check is not fatal and the body is returned whatever the status, so tests can also
  // read the answer of an expected 400 or 500.
  Json post(const std::string& path, const Json& body, long want_status = 200) {
    auto r = host_.post(path, body);
    EXPECT_EQ(r.status, want_status) << path << " " << r.body;
    return r.json();
  }

  // GoogleTest makes a new fixture for each test, so each has its own server and database, and
  // store numbers start afresh.
  TestHost host_;
};

TEST_F(Counting, AStoreIsCountedEndToEnd) {
  Json made = post("/api/stock/stores/create", {{"store_name", "الرف الأول"}});
  ASSERT_EQ(made["success"], true);
  const std::string store = made["store_no"];
  EXPECT_EQ(store, "ST-001");

  // Two serials of one batch add up on a single line: S1 makes it 1, S2 makes it 2.
  Json first = post("/api/stock/scan", {{"code", gs1("X", "S1")}, {"store_no", store}, {"light", true}});
  Json second = post("/api/stock/scan", {{"code", gs1("X", "S2")}, {"store_no", store}, {"light", true}});
  EXPECT_EQ(second["counted_qty"], 2);
  // S2 again is reported as a duplicate and adds nothing; the total of 6 further down holds only
  // if X stays at 2.
  EXPECT_EQ(post("/api/stock/scan", {{"code", gs1("X", "S2")}, {"store_no", store}})["is_duplicate_serial"], true);
  EXPECT_EQ(first["entry"]["counted_by"], "");  // the answer's row is read before the stamp
  EXPECT_EQ(query("SELECT counted_by FROM stocktake_entries WHERE batch_number = 'X'")[0]["counted_by"], "الجهاز الرئيسي");

  // A plain code names no batch: the batches for entry, Y opened at 0 by the first scan.
  Json choice = post("/api/stock/scan", {{"code", "100200"}, {"store_no", store}});
  // These two checks are fatal because the steps below index into the batches.
  ASSERT_EQ(choice["requires_batch_entry"], true);
  ASSERT_EQ(choice["batches"].size(), 2u);
  Json y = choice["batches"][0];
  EXPECT_EQ(y["batch_number"], "Y");
  // The batch is sent as a lower-case y, yet the quantity must land on the line already open for
  // Y, not on a new one. The store then holds 2 of X and 4 of Y, 6 in all.
  Json saved = post("/api/stock/save-batch-qty", {{"entry_id", y["entry_id"]}, {"product_code", "100200"},
                                                  {"batch_number", "y"}, {"counted_qty", 4}, {"store_no", store}});
  EXPECT_EQ(saved["entry_id"], y["entry_id"]);
  EXPECT_EQ(saved["store_details"]["stats"]["counted_qty"], 6.0);

  // Deleting the line of X takes both its serials out of the count, while the trash keeps the line
  // with its quantity of 2.
  Json deleted = post("/api/stock/delete-item", {{"entry_id", first["entry_id"]}, {"store_no", store}});
  EXPECT_EQ(deleted["store_details"]["stats"]["scanned_serials_count"], 0);
  Json trash = host_.get("/api/stock/trash?store_no=" + store).json();
  ASSERT_EQ(trash["batches"].size(), 1u);
  EXPECT_EQ(trash["batches"][0]["counted_qty"], 2.0);
  // Only the store is named, and its one trashed line comes back together with its two serials.
  // The scan of S1 that follows must be a duplicate again.
  Json restored = post("/api/stock/trash/restore", {{"store_no", store}});
  EXPECT_EQ(restored["restored_count"], 1);
  EXPECT_EQ(restored["store_details"]["stats"]["scanned_serials_count"], 2);
  EXPECT_EQ(post("/api/stock/scan", {{"code", gs1("X", "S1")}, {"store_no", store}})["is_duplicate_serial"], true);

  // Settling replaces the stock of GENERAL with the counts and does not add to it: X goes from 10
  // to 2, Y from 5 to 4. The comparison is on the dumped text, so key order and the decimal form
  // matter too.
  Json settled = post("/api/stock/settle", {{"store_no", store}});
  EXPECT_EQ(settled["settled_stores"], Json::array({store}));
  EXPECT_EQ(query("SELECT batch_number, system_qty FROM inventory_records WHERE store_no = 'GENERAL' ORDER BY batch_number").dump(),
            R"([{"batch_number":"X","system_qty":2.0},{"batch_number":"Y","system_qty":4.0}])");
  Json details = host_.get("/api/stock/store/details?store_no=" + store).json();
  EXPECT_EQ(details["store"]["status"], "completed");
  // The system quantity now follows the settled stock, 2 + 4.
  EXPECT_EQ(details["stats"]["system_qty"], 6.0);
  // The term is only the first word of the store's name, so a partial match has to find it.
  Json stores = host_.get("/api/stock/stores?q=%D8%A7%D9%84%D8%B1%D9%81").json();  // "الرف"
  EXPECT_EQ(stores["summary"]["total_stores"], 1);
  EXPECT_EQ(stores["counted_stores"].size(), 1u);
}

TEST_F(Counting, AFailedCountRecordsNoSerial) {
  sql("INSERT INTO stock_stores (store_no, store_name) VALUES ('ST-001', 'x')");
  // RAISE(ABORT) undoes the failing insert but leaves an enclosing transaction open. A line or
  // status written earlier in the scan disappears only if the host rolls back, which the checks on
  // entries and status below establish.
  sql("CREATE TRIGGER refuse_serials BEFORE INSERT ON stocktake_scanned_serials BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // The engine's refusal is the host failing the count: a 500 with the fixed
  // message, the engine's text left to the host's log.
  Json r = post("/api/stock/scan", {{"code", gs1("X", "S1")}, {"store_no", "ST-001"}}, 500);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r.dump().find("disk full"), std::string::npos) << r.dump();
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM stocktake_entries")[0]["n"], 0);
  EXPECT_EQ(query("SELECT status FROM stock_stores")[0]["status"], "new");
  // With the trigger gone the very same scan must succeed, so the failure may leave nothing behind
  // that blocks it.
  sql("DROP TRIGGER refuse_serials");
  EXPECT_EQ(post("/api/stock/scan", {{"code", gs1("X", "S1")}, {"store_no", "ST-001"}})["success"], true);
}

TEST_F(Counting, AStaleStoreNumberClearsNothing) {
  sql("INSERT INTO stock_stores (store_no, store_name) VALUES ('ST-001', 'a'), ('ST-002', 'b')");
  post("/api/stock/scan", {{"code", gs1("X", "S1")}, {"store_no", "ST-002"}});
  // The confirmation text is the right one, so the unknown store number is the only ground for
  // refusal. The refusal comes with status 200 and success false, and the count in ST-002 must
  // stay at 1.
  Json r = post("/api/stock/clear", {{"store_no", "ST-007"}, {"confirm_text", "تأكيد"}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["message"], "هذا الاستور غير موجود في الصيدلية الحالية");
  EXPECT_EQ(query("SELECT counted_qty FROM stocktake_entries WHERE batch_number = 'X'")[0]["counted_qty"], 1.0);
}

TEST_F(Counting, StoresAreFilledClearedRenamedAndDeleted) {
  // Here branch_name is false instead of text, and creation must still answer 200.
  Json a = post("/api/stock/stores/create", {{"store_name", "أ"}, {"branch_name", false}});
  Json b = post("/api/stock/stores/create", {{"store_name", "ب"}});
  const std::string first = a["store_no"], second = b["store_no"];
  Json filled = post("/api/stock/populate-all", {{"store_no", first}});
  EXPECT_EQ(filled["message"], "تم إدراج 2 باتش/بند من رصيد المخزون في جدول الجرد بنجاح (المجموع: 2 بند)");
  // Filling twice is harmless to the lines: the first call inserts X and Y, the second inserts 0
  // and still reports a total of 2.
  Json again = post("/api/stock/populate-all", {{"store_no", first}});
  EXPECT_EQ(again["message"], "تم إدراج 0 باتش/بند من رصيد المخزون في جدول الجرد بنجاح (المجموع: 2 بند)");

  post("/api/stock/scan", {{"code", gs1("X", "S1")}, {"store_no", first}});
  // The confirmation must match exactly; one leading space is enough for a 400.
  EXPECT_EQ(post("/api/stock/clear", {{"store_no", first}, {"confirm_text", " تأكيد"}}, 400)["needs_confirm"], true);
  Json cleared = post("/api/stock/clear", {{"store_no", first}, {"confirm_text", "تأكيد"}});
  EXPECT_EQ(cleared["store_details"]["stats"]["counted_lines"], 0);
  // The serial is free again once its line is gone.
  EXPECT_EQ(post("/api/stock/scan", {{"code", gs1("X", "S1")}, {"store_no", first}})["success"], true);

  EXPECT_EQ(post("/api/stock/stores/update", {{"store_no", second}, {"store_name", "ثلاجة"}})["success"], true);
  EXPECT_EQ(post("/api/stock/stores/update", {{"store_no", "ST-404"}, {"store_name", "x"}})["success"], false);
  // With the first store gone, the answer names the remaining one as next and lists it under its
  // new name.
  Json deleted = post("/api/stock/stores/delete", {{"store_no", first}});
  EXPECT_EQ(deleted["next_store_no"], second);
  EXPECT_EQ(deleted["stores_data"]["created_stores"][0]["store_name"], "ثلاجة");
  Json made = post("/api/stock/stores/create", {{"store_name", "ج"}});
  EXPECT_EQ(made["store_no"], "ST-003");  // never the deleted store's number

  EXPECT_EQ(post("/api/stock/reset-all", Json::object(), 400)["needs_confirm"], true);
  // A reset leaves a single main store in place of those created above, and empties the inventory
  // as well as the counts.
  Json reset = post("/api/stock/reset-all", {{"confirm_text", "تأكيد"}});
  EXPECT_EQ(reset["store_name"], "الاستور الرئيسي");
  EXPECT_EQ(reset["stores_data"]["summary"]["total_stores"], 1);
  EXPECT_EQ(query("SELECT COUNT(*) AS n FROM inventory_records")[0]["n"], 0);
}

// A store large enough that its details go out deflated in pieces. After
// each kind of change the gzip answer, as a standard decoder (curl's zlib)
// inflates it, is the plain answer of that moment: the pieces of lines left
// alone come from the answers before, the others are deflated afresh.
TEST_F(Counting, ALargeStoresGzipDetailsFollowEveryChange) {
  sql("INSERT INTO stock_stores (store_no, store_name) VALUES ('ST-001', 'Big')");
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO stocktake_entries (store_no, product_code, product_name, batch_number, expiry_date, counted_qty, "
      "cost_price, selling_price) SELECT 'ST-001', 'C' || i, 'Product ' || i || ' of the big store', 'B' || (i % 17), "
      "'2027-12-31', i % 9 + 1, 1.5, 2.5 FROM n");
  const std::string path = "/api/stock/store/details?store_no=ST-001";
  // Nothing writes between the two requests, so both bodies must describe the same moment. The
  // size check keeps the answer above 1 MiB, so the test stays on a large store.
  auto answers = [&] {
    testing_support::HttpReply zipped = host_.request({.path = path, .gzip = true});
    testing_support::HttpReply plain = host_.get(path);
    EXPECT_EQ(zipped.status, 200);
    EXPECT_EQ(zipped.header("content-encoding"), "gzip");
    EXPECT_GT(plain.body.size(), std::size_t{1} << 20);
    EXPECT_EQ(zipped.body, plain.body);
    return plain.body;
  };
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  // The order matters. The second scan needs the line made by the first, and a new serial, since a
  // repeated one would not change the count. The rename touches only products, and shows in the
  // answer because that scanned line belongs to the card.
  const Change changes[] = {
      {"a line scanned into the store, in front of the others",
       [&] { post("/api/stock/scan", {{"code", gs1("X", "S1")}, {"store_no", "ST-001"}, {"light", true}}); }},
      {"that line scanned again", [&] { post("/api/stock/scan", {{"code", gs1("X", "S2")}, {"store_no", "ST-001"}, {"light", true}}); }},
      {"a line in the middle counted again", [&] { sql("UPDATE stocktake_entries SET counted_qty = 77 WHERE id = 2500"); }},
      {"a line deleted", [&] { sql("DELETE FROM stocktake_entries WHERE id = 1234"); }},
      {"the card of a line renamed", [&] { sql("UPDATE products SET name_en = 'PANADOL EXTRA' WHERE code = '100200'"); }},
      {"a third of the lines written at once", [&] { sql("UPDATE stocktake_entries SET counted_qty = counted_qty + 1 WHERE id % 3 = 0"); }},
  };
  std::string before = answers();
  // Two answers without a change between them must be identical, otherwise a later difference
  // would prove nothing.
  EXPECT_EQ(answers(), before);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply();
    const std::string after = answers();
    // If both forms were equally stale they would still match each other, so each change must also
    // alter the answer.
    EXPECT_NE(after, before);
    before = after;
  }
}

}  // namespace
}  // namespace kestov
