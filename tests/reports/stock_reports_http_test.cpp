// The stocktake reports through the real server: the in-store search, the
// uncounted-items report and the pre-inventory search, with their query
// parameters as the pages send them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/db/query.h"
#include "tests/support/host_fixture.h"

namespace kestov {
namespace {

using testing_support::TestHost;

// The tests query three read-only stock reports over HTTP against a small fixed stock and check
// the sums, filters and headers that come back. SetUp writes the stores, products, stock lines and
// one counted entry straight into the database through Sql, so the expected figures follow from
// those rows. Sql serves again later to drop a table and make a report fail.
class StockReportsHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    Sql("INSERT INTO stock_stores (store_no, store_name) VALUES ('ST-001', 'Main'), ('ST-002', 'Fridge')");
    Sql("INSERT INTO products (code, name, name_en, gtin, selling_price) VALUES "
        "('1001', 'بنادول', 'Panadol', '06221234567890', 12.5), ('2002', 'Brufen', 'Brufen', '', 3)");
    // Product 1001 has 10 in B1 and 4 in B2, and 2002 has 6 without a batch. Only 1001/B1 is
    // counted, with 3 in ST-002; the sums in the tests rest on these rows.
    Sql("INSERT INTO inventory_records (product_code, batch_number, system_qty, cost_price, store_no) VALUES "
        "('1001', 'B1', 10, 2, 'GENERAL'), ('1001', 'B2', 4, 2, 'GENERAL'), ('2002', '', 6, 1, 'GENERAL')");
    Sql("INSERT INTO stocktake_entries (store_no, product_code, batch_number, counted_qty) VALUES "
        "('ST-002', '1001', 'B1', 3)");
  }

  void Sql(const std::string& sql) {
    // The server uses the same writer connection, so the statement runs under its mutex.
    std::lock_guard lock(host_.state().pool->writer.mu);
    auto r = sql_execute(*host_.state().pool->writer.db, sql);
    ASSERT_TRUE(r.ok()) << r.error();
  }

  TestHost host_;
};

TEST_F(StockReportsHttp, InStoreSearchReadsQueryOrQ) {
  auto r = host_.get("/api/stock/store/search?store_no=%20ST-002%20&q=panadol");
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json();
  // The blanks sent around the store number are trimmed before it is used and echoed.
  EXPECT_EQ(answer["store_no"], "ST-002");
  EXPECT_EQ(answer["query"], "panadol");
  ASSERT_EQ(answer["product_summaries"].size(), 1u);
  EXPECT_EQ(answer["product_summaries"][0]["product_code"], "1001");
  EXPECT_EQ(answer["product_summaries"][0]["total_counted_qty"], 3.0);
  // The system quantity is 10 + 4 over both batches, although only B1 was counted in this store.
  EXPECT_EQ(answer["product_summaries"][0]["store_system_qty"], 14.0);
  EXPECT_FALSE(r.header("x-kestov-ver"));

  // `query` wins over `q`; a scan text with its batch keeps that batch's lines.
  auto scan = host_.get("/api/stock/store/search?store_no=ST-002&q=brufen&query=%2801%2906221234567890%2810%29b1");
  ASSERT_EQ(scan.status, 200) << scan.body;
  // The encoded text reads (01)06221234567890(10)b1. The batch is compared in upper case, so the
  // one item is B1's line and B2 stays out.
  EXPECT_EQ(scan.json()["qr_batch"], "B1");
  EXPECT_EQ(scan.json()["items"].size(), 1u);

  auto blank = host_.get("/api/stock/store/search?store_no=ST-002");
  EXPECT_EQ(blank.json()["query"], "");
  // The scan fields are left out altogether when the text is not a scan, rather than sent empty.
  EXPECT_FALSE(blank.json().contains("qr_gtin"));
}

TEST_F(StockReportsHttp, UncountedIsTheSameForEveryStore) {
  auto r = host_.get("/api/stock/uncounted");
  ASSERT_EQ(r.status, 200) << r.body;
  Json report = r.json();
  EXPECT_FALSE(report.contains("success"));
  EXPECT_EQ(report["store"]["store_no"], "ST-001");  // asked for by default
  ASSERT_EQ(report["items"].size(), 2u);  // 1001/B1 was counted in ST-002
  EXPECT_EQ(report["items"][0]["batch_number"], "B2");
  // B2 gives 4 x 2 = 8 and 2002 gives 6 x 1 = 6.
  EXPECT_EQ(report["stats"]["total_uncounted_cost"], 14.0);
  auto other = host_.get("/api/stock/uncounted?store_no=ST-001&category=medicine").json();
  EXPECT_EQ(other["items"], report["items"]);
  // The seeded products name no category; medicine keeps both of their lines and tool keeps none.
  EXPECT_EQ(host_.get("/api/stock/uncounted?category=tool").json()["items"].size(), 0u);
}

// Uncompressed, the report goes out while it is written (chunked); compressed
// it goes whole. Both carry the same text, over HTTP and HTTPS alike.
TEST_F(StockReportsHttp, TheUncountedReportIsTheSameTextStreamedOrCompressed) {
  const std::string path = "/api/stock/uncounted?store_no=ST-002";
  auto streamed = host_.get(path);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(streamed.header("content-encoding"));
  EXPECT_EQ(streamed.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(streamed.header("cache-control"), "no-store");
  ASSERT_EQ(streamed.json()["items"].size(), 2u);

  // The two headers exclude each other: a compressed answer is built whole first, so it is not
  // chunked. The body compared here is already unpacked.
  auto gzipped = host_.request({.path = path, .gzip = true});
  ASSERT_EQ(gzipped.status, 200);
  EXPECT_EQ(gzipped.header("content-encoding"), "gzip");
  EXPECT_FALSE(gzipped.header("transfer-encoding"));
  EXPECT_EQ(gzipped.body, streamed.body);

  auto secure = host_.request({.path = path, .https = true});
  ASSERT_EQ(secure.status, 200);
  EXPECT_EQ(secure.header("transfer-encoding"), "chunked");
  EXPECT_EQ(secure.body, streamed.body);
}

TEST_F(StockReportsHttp, AReportOnAMissingTableAnswersUnavailableWithoutTheEngineText) {
  // Without its table the query fails inside the database. The report is normally streamed, so the
  // failure has to show before the first part goes out, or the status could no longer be 503.
  Sql("DROP TABLE inventory_records");
  auto r = host_.get("/api/stock/uncounted?store_no=ST-001");
  EXPECT_EQ(r.status, 503) << r.body;
  Json body = r.json();
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["db_unavailable"], true);
  // The table name and SQLite's own message must not reach the client.
  EXPECT_EQ(r.body.find("inventory_records"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("no such table"), std::string::npos) << r.body;
}

TEST_F(StockReportsHttp, PreinventorySearchPagesAndFilters) {
  auto r = host_.get("/api/stock/preinventory-search?q=%20%20&limit=1&offset=0");
  ASSERT_EQ(r.status, 200) << r.body;
  Json page = r.json();
  // Two blanks are no search term, so both products count, and the total ignores the limit of 1.
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["code"], "2002");
  EXPECT_EQ(page["items"][0]["pre_inventory_total_qty"], 6.0);

  // The mode and the stock flag arrive with blanks and capitals, and "pan" still finds Panadol by
  // the start of its name.
  Json word = host_.get("/api/stock/preinventory-search?query=pan&mode=%20START%20&stock_only=%20Yes").json();
  EXPECT_EQ(word["bypassed_stock_filter"], false);
  ASSERT_EQ(word["items"].size(), 1u);
  EXPECT_EQ(word["items"][0]["pre_inventory_stores"][0]["batch_count"], 2);

  Json code = host_.get("/api/stock/preinventory-search?query=1001&stock_only=1&limit=abc").json();
  // A term that is a full product code switches the stock filter off although stock_only was asked
  // for. The unreadable limit falls back to 100.
  EXPECT_EQ(code["bypassed_stock_filter"], true);
  EXPECT_EQ(code["limit"], 100);

  Json batch = host_.get("/api/stock/preinventory-search?query=b&mode=contains").json();
  ASSERT_FALSE(batch["items"].empty());
  // "b" also finds Brufen by name, so the loop picks out 1001, which is found through its batches.
  // The flag starts false, so the test also fails when 1001 is absent.
  bool matched = false;
  for (const Json& item : batch["items"]) {
    if (item["code"] == "1001") matched = item["matched_batch_numbers"] == Json::array({"B1", "B2"});
  }
  EXPECT_TRUE(matched);
}

}  // namespace
}  // namespace kestov
