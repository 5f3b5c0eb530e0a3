// The general-stock upload and its clearing through the real server: column
// detection, chunks, finish, the events they record and the typed
// confirmation that clearing asks for.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/api/wrapper.h"
#include "core/db/query.h"
#include "core/util/json_value.h"
#include "tests/support/host_fixture.h"

namespace kestov {
namespace {

using testing_support::TestHost;

// The tests drive the upload through its steps, detect, then rows in chunks, then finish, and
// clear the stock again, all against two stores and one product that SetUp inserts. Results are
// checked both in the HTTP answers and in the tables, which Sql, Rows and Count reach over the
// server's own writer connection under its mutex. Events reads what the writes recorded, so a test
// can also show that a refused call left no trace.
class GeneralStockHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    Sql("INSERT INTO stock_stores (store_no, store_name) VALUES ('ST-001', 'Main'), ('ST-002', 'Fridge')");
    Sql("INSERT INTO products (code, name, name_en, selling_price) VALUES ('1001', 'بنادول', 'Panadol', 12.5)");
  }

  // It takes the writer mutex itself, so it is called without holding it. The ASSERT leaves only
  // this function: after a failed statement the test is marked failed but goes on.
  void Sql(const std::string& sql, std::vector<SqlValue> params = {}) {
    std::lock_guard lock(host_.state().pool->writer.mu);
    auto r = sql_execute(*host_.state().pool->writer.db, sql, std::move(params));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::vector<JsonRow> Rows(const std::string& sql) {
    std::lock_guard lock(host_.state().pool->writer.mu);
    auto r = sql_query_rows(*host_.state().pool->writer.db, sql);
    EXPECT_TRUE(r.ok()) << r.error();
    // A failed query gives no rows, so the error result is never dereferenced.
    return r.ok() ? *r : std::vector<JsonRow>{};
  }
  // The query must name its count n and return a row, as at(0) throws on an empty result.
  int64_t Count(const std::string& sql) { return field_as_i64(Rows(sql).at(0), "n"); }
  // Types and payloads of the stored events, oldest first.
  std::vector<std::pair<std::string, Json>> Events() {
    std::vector<std::pair<std::string, Json>> out;
    for (const Json& row : Rows("SELECT type, payload FROM sync_events ORDER BY seq")) {
      out.emplace_back(row["type"], Json::parse(row["payload"].get<std::string>()));
    }
    return out;
  }

  TestHost host_;
};

TEST_F(GeneralStockHttp, ASheetIsUploadedInChunksAndBecomesTheGeneralStock) {
  // A sheet as the pharmacy's system exports it: two title rows, then the headers.
  Json first_rows = Json::array({
      Json::array({"Stock report", nullptr}),
      Json::array({"Branch: Main", nullptr}),
      Json::array({"Product Ref", "Product Name", "Batch", "Expiry Date", "Quantity", "Cost Price", "Batch Value"}),
      Json::array({"1001", "PANADOL 500", "b1", "2026-05-01", 8, 0, 100}),
  });
  auto detect = host_.post("/api/stock/upload/detect", {{"rows", first_rows}});
  ASSERT_EQ(detect.status, 200) << detect.body;
  Json detected = detect.json();
  EXPECT_EQ(detected["success"], true);
  // Indexes start at 0, so the two title rows put the headers at 2.
  EXPECT_EQ(detected["header_row_idx"], 2);
  // "Batch" and "Batch Value" share a word, and each must be matched to its own column.
  EXPECT_EQ(detected["col_idx"]["batch_val"], 6);
  EXPECT_EQ(detected["col_idx"]["batch"], 2);
  EXPECT_FALSE(detect.header("x-kestov-ver"));  // not a write

  // The data rows in chunks of 700, the way the browser sends them.
  std::vector<Json> data;
  data.push_back(Json::array({"1001", "PANADOL 500", "b1", "2026-05-01", 8, 0, 100}));
  for (int i = 0; i < 1500; ++i) {
    // Rows i and i + 1000 have the same code and, as 1000 is even, the same batch: 0 and 1000 both
    // give C0 with L0. The 1500 rows therefore hold 1000 different pairs, 500 of them twice.
    data.push_back(Json::array({"C" + std::to_string(i % 1000), "Item", "L" + std::to_string(i % 2), "", 1, 2, nullptr}));
  }
  int64_t added = 0;
  // 1501 rows make chunks of 700, 700 and 101. Only the chunk at 0 is marked as first, and the
  // shared upload_id ties the three together.
  for (std::size_t start = 0; start < data.size(); start += 700) {
    Json chunk = Json::array();
    for (std::size_t i = start; i < std::min(data.size(), start + 700); ++i) chunk.push_back(data[i]);
    auto r = host_.post("/api/stock/upload/rows", {{"rows", chunk},
                                                   {"col_idx", detected["col_idx"]},
                                                   {"upload_id", "sheet-1"},
                                                   {"is_first", start == 0},
                                                   {"replace_existing", true},
                                                   {"store_no", "ST-002"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.header("x-kestov-ver"));
    added += r.json()["added_count"].get<int64_t>();
    EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM inventory_records"), 0);  // nothing until the finish
  }
  // The chunks count staged rows before equal ones are folded, so this is more than the 1001 lines
  // that the finish reports.
  EXPECT_EQ(added, 1501);

  // The total is sent as text here; the answer counts the folded lines instead of repeating it.
  auto finish = host_.post("/api/stock/upload/finish", {{"upload_id", "sheet-1"},
                                                        {"total_added", std::to_string(added)},
                                                        {"store_no", "ST-002"}});
  ASSERT_EQ(finish.status, 200) << finish.body;
  Json done = finish.json();
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["added_count"], 1001);  // 1000 codes x 2 batches folded to 1000, plus 1001
  EXPECT_EQ(done["total_lines"], 1001);
  EXPECT_EQ(done["store_details"]["store"]["store_no"], "ST-002");
  // The finish also empties the staging table.
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM inventory_upload_staging"), 0);
  auto panadol = Rows("SELECT product_name, batch_number, system_qty, cost_price, selling_price FROM inventory_records "
                      "WHERE product_code = '1001'");
  ASSERT_EQ(panadol.size(), 1u);
  // Name and selling price come from the product card, not from the sheet's "PANADOL 500", and
  // batch b1 is stored in upper case.
  EXPECT_EQ(panadol[0]["product_name"], "Panadol");
  EXPECT_EQ(panadol[0]["batch_number"], "B1");
  EXPECT_EQ(panadol[0]["cost_price"], 12.5);  // 100 / 8
  EXPECT_EQ(panadol[0]["selling_price"], 12.5);
  auto events = Events();
  // The three chunks were writes too, but only the finish records an event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "inventory_uploaded");
  EXPECT_EQ(events[0].second["store_no"], "ST-002");

  auto general = host_.get("/api/stock/general").json();
  EXPECT_EQ(general["lines"], 1001);
}

TEST_F(GeneralStockHttp, AFinishWithNothingStagedIsRefusedAndRolledBack) {
  Sql("DELETE FROM stock_stores");  // resolve_store would create a default store on the way
  auto r = host_.post("/api/stock/upload/finish", {{"upload_id", "never"}, {"total_added", "12abc"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["success"], false);
  EXPECT_EQ(r.json()["message"],
            "لم يتم العثور على أي صنف صالح في الملف (تأكد من عمود الكود/الباركود). لم يتم تغيير المخزون الحالي.");
  EXPECT_FALSE(r.header("x-kestov-ver"));
  // The count of 0 shows that a store created on the way was rolled back together with the refused
  // finish.
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM stock_stores"), 0);
  EXPECT_TRUE(Events().empty());

  // Without an upload_id the finish does not ask for staged rows and takes the given total,
  // reading "12abc" up to its first non-digit as 12. The stores were deleted above, so ST-001 is
  // created by this call.
  auto direct = host_.post("/api/stock/upload/finish", {{"total_added", "12abc"}});
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(direct.json()["added_count"], 12);
  EXPECT_EQ(direct.json()["store_details"]["store"]["store_no"], "ST-001");  // the default store
}

TEST_F(GeneralStockHttp, ClearingAlwaysAsksForTheConfirmationWord) {
  Sql("INSERT INTO inventory_records (product_code, system_qty, store_no) VALUES ('1001', 5, 'GENERAL')");
  // The first two bodies lack the word, even where one store is named. The third has it behind a
  // blank, which is not trimmed, so it does not count.
  for (const Json& body : {Json{{"store_no", "ST-001"}}, Json{{"store_no", "all"}},
                           Json{{"clear_all", true}, {"confirm_text", " تأكيد"}}}) {
    auto r = host_.post("/api/stock/clear-inventory", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.json()["needs_confirm"], true);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM inventory_records"), 1);

  // The line is stored under GENERAL, yet clearing for ST-002 deletes it: the store does not
  // narrow what is removed and only shows up in the answer and the event.
  auto r = host_.post("/api/stock/clear-inventory", {{"store_no", "ST-002"}, {"confirm_text", "تأكيد"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["message"], "تم حذف المخزون العام (1 سطر). الكميات المجرودة محفوظة كما هي.");
  EXPECT_EQ(r.json()["store_details"]["store"]["store_no"], "ST-002");
  EXPECT_TRUE(r.header("x-kestov-ver"));
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM inventory_records"), 0);

  auto all = host_.post("/api/stock/clear-inventory", {{"store_no", "ALL"}, {"confirm_text", "تأكيد"}});
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json()["message"], "المخزون العام فارغ بالفعل.");
  auto events = Events();
  // The three refused calls recorded nothing, while clearing the already empty stock still
  // recorded its event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second["store_no"], "ST-002");
  EXPECT_EQ(events[0].second["clear_all"], false);
  EXPECT_EQ(events[1].second["store_no"], "ALL");
  EXPECT_EQ(events[1].second["clear_all"], true);
}

TEST_F(GeneralStockHttp, OnlyTheMainDeviceWritesTheGeneralStock) {
  // Loopback calls are the main device; another device is tried at the dispatcher.
  std::lock_guard lock(host_.state().pool->writer.mu);
  // The dispatcher is called directly on the writer connection, so the lock is held for the whole
  // test and the Sql and Rows helpers, which take it themselves, are not used.
  Db& db = *host_.state().pool->writer.db;
  for (const char* path : {"/api/stock/upload/rows", "/api/stock/upload/finish", "/api/stock/clear-inventory"}) {
    ApiRequest request;
    request.method = "POST";
    request.path = path;
    request.is_admin = false;
    // The confirmation word is correct here, so the 403 comes from the device check and not from a
    // missing confirmation.
    request.body = {{"confirm_text", "تأكيد"}, {"upload_id", "x"}};
    ApiCallResult result = handle_api_request(db, request, nullptr);
    EXPECT_EQ(result.status, 403) << path;
    EXPECT_EQ(result.body["admin_only"], true) << path;
  }
  ApiRequest detect;
  detect.method = "POST";
  detect.path = "/api/stock/upload/detect";
  // Text in place of the row array is no error for detection: it answers 200 with header row 0.
  detect.body = {{"rows", "not rows"}};
  ApiCallResult open = handle_api_request(db, detect, nullptr);
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body["header_row_idx"], 0);
}

}  // namespace
}  // namespace kestov
