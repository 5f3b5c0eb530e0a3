#include "core/stock/store_details.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/reports/uncounted_report.h"

#include "core/stock/stock_test_support.h"

namespace kestov {
namespace {

using testing_support::StockTest;

class StoreDetails : public StockTest {};

TEST_F(StoreDetails, LinesAreCompletedAndTotalled) {
  AddStore("ST-001");
  AddStore("ST-002");
  exec("INSERT INTO products (code, name, cost_price, selling_price) VALUES ('P', 'باراسيتامول', 0, 10)");
  AddStock("P", "A", "2027-01-31", 3, 0, 0);
  AddStock("P", " ab9 ", "2028-02-29", 40, 4.5, 0);
  AddStock("Q", "Q1", "", 2, 1, 1);
  exec("INSERT INTO stocktake_entries (product_code, batch_number, expiry_date, counted_qty, system_qty, cost_price, "
       "selling_price, store_no, is_new_batch) VALUES "
       "('P', '', '', 2, 0, 0, 0, 'ST-001', 0), ('P', 'A', '2027-01-31', 1, 0, 0.125, 0, 'ST-001', 1), "
       "('Q', 'Q1', '2030-01-01', 0, 5, 1, 1, 'ST-001', 0)");
  exec("INSERT INTO stocktake_scanned_serials (serial_number, product_code, store_no) VALUES ('S', 'P', 'ST-001')");
  auto r = store_details(ctx(), "ST-001", "");
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& items = (*r)["items"];
  ASSERT_EQ(items.size(), 3u);
  // Newest first; the line without a batch takes its prices from the
  // product's rows but no batch: the general stock holds none without one.
  EXPECT_EQ(items[2]["batch_number"], "");
  EXPECT_EQ(items[2]["expiry_date"], "");
  EXPECT_EQ(items[2]["system_qty"], 0);
  EXPECT_EQ(items[2]["cost_price"], 4.5);
  EXPECT_EQ(items[2]["selling_price"], 10);
  // A line with its batch and expiry but no quantity takes its own batch's.
  EXPECT_EQ(items[1]["system_qty"], 3);
  EXPECT_EQ(items[1]["batch_number"], "A");
  EXPECT_EQ((*r)["stats"].dump(),
            R"({"store_no":"ST-001","counted_products":2,"counted_lines":3,"counted_qty":3.0,"system_qty":43.0,)"
            R"("system_cost":180.0,"system_sale":0.0,"counted_cost":9.12,"counted_sale":30.0,"diff_cost":-170.88,)"
            R"("diff_sale":30.0,"new_batches_count":1,"scanned_serials_count":1})");
  EXPECT_EQ((*r)["store"]["store_no"], "ST-001");

  auto filtered = store_details(ctx(), "ST-001", "q1");
  EXPECT_EQ((*filtered)["items"].size(), 1u);
  EXPECT_EQ((*filtered)["stats"]["counted_lines"], 3);
  auto empty = store_details(ctx(), "ST-002", "");
  EXPECT_EQ((*empty)["stats"]["counted_products"], 0);
  EXPECT_EQ((*empty)["stats"]["counted_cost"], 0.0);
  auto fallback = store_details(ctx(), "ALL", "");
  EXPECT_EQ((*fallback)["stats"]["store_no"], "ST-002");
}

TEST_F(StoreDetails, ALineShowsOnlyItsOwnBatchAndItsBatchsQuantity) {
  AddStore("ST-001");
  AddStock("P", "A20", "2027-05-31", 6);
  AddStock("P", "", "", 4);
  AddStock("P", "a20 ", "2027-06-30", 1);  // the same batch once trimmed and upper-cased
  AddStock("R", "X1", "2028-01-31", 7);
  exec("INSERT INTO stocktake_entries (product_code, batch_number, expiry_date, counted_qty, system_qty, store_no, "
       "is_new_batch) VALUES ('P', 'NEW9', '2029-01-31', 1, 0, 'ST-001', 1), ('P', '', '', 2, 0, 'ST-001', 0), "
       "('R', '', '', 3, 0, 'ST-001', 0), ('P', 'A20', '', 5, 0, 'ST-001', 0)");
  auto details = store_details(ctx(), "ST-001", "");
  ASSERT_TRUE(details.ok()) << details.error();
  struct Shown {
    const char* what;
    const char* batch;
    const char* expiry;
    double system_qty;
  } expected[] = {
      {"a line of a general batch: that batch's rows", "A20", "2027-06-30", 7},
      {"a batch-less line of a product without batch-less rows", "", "", 0},
      {"a batch-less line: the product's rows without a batch", "", "", 4},
      {"a new batch: book 0, never another batch's", "NEW9", "2029-01-31", 0},
  };
  const Json& items = (*details)["items"];
  ASSERT_EQ(items.size(), std::size(expected));
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]["batch_number"], expected[i].batch) << expected[i].what;
    EXPECT_EQ(items[i]["expiry_date"], expected[i].expiry) << expected[i].what;
    EXPECT_EQ(items[i]["system_qty"], expected[i].system_qty) << expected[i].what;
  }
  // The uncounted report agrees: R's batch X1 was not counted, and no line shows it.
  auto uncounted = uncounted_items_report(ctx(), "ST-001", "");
  ASSERT_TRUE(uncounted.ok()) << uncounted.error();
  std::vector<std::string> listed;
  for (const Json& item : (*uncounted)["items"]) listed.push_back(item["product_code"].get<std::string>() + "/" + item["batch_number"].get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::string>{"P/A20", "R/X1"}));  // "a20 " is not the stored "A20"
  for (const Json& item : items) EXPECT_NE(item["batch_number"], "X1");
}

// A whole store's answer says where its gzip form may be cut: where a line
// begins and where the stats after the lines do, each line's cut decided by
// that line alone, so that a line counted again leaves every piece but its
// own and the stats' as it was. A search's answer names no cuts.
TEST_F(StoreDetails, AWholeStoresPiecesChangeOnlyWhereItsLinesDo) {
  AddStore("ST-001");
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) INSERT INTO stocktake_entries "
       "(product_code, batch_number, counted_qty, store_no) SELECT 'C' || i, 'B', i, 'ST-001' FROM n");
  auto pieces = [&] {
    std::vector<std::string> out;
    auto kept = kept_store_details_text(ctx(), "ST-001", "");
    EXPECT_TRUE(kept.ok()) << kept.error();
    if (!kept.ok()) return out;
    const std::string_view text = (*kept)->text();
    const std::vector<std::size_t>& starts = (*kept)->piece_starts();
    EXPECT_FALSE(starts.empty());
    std::size_t from = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::size_t at = starts[k];
      EXPECT_GT(at, from);
      EXPECT_LT(at, text.size());
      if (k + 1 < starts.size()) {
        EXPECT_EQ(text.substr(at - 1, 7), ",{\"id\":") << at;
      } else {
        EXPECT_EQ(text.substr(at, 10), "],\"stats\":") << at;
      }
      out.emplace_back(text.substr(from, at - from));
      from = at;
    }
    out.emplace_back(text.substr(from));
    return out;
  };
  struct Change {
    const char* what;
    const char* sql;
    const char* line;  // the text of the line written, in the one piece of lines that changes
  };
  const Change changes[] = {
      {"a line counted again", "UPDATE stocktake_entries SET counted_qty = 0.5 WHERE id = 2000", "{\"id\":2000,"},
      {"a line deleted", "DELETE FROM stocktake_entries WHERE id = 3001", "{\"id\":3002,"},
      {"a line scanned in front of the others",
       "INSERT INTO stocktake_entries (product_code, counted_qty, store_no) VALUES ('NEW', 1, 'ST-001')", "{\"id\":4001,"},
  };
  std::vector<std::string> before = pieces();
  ASSERT_GT(before.size(), 4u);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    exec(change.sql);
    const std::vector<std::string> after = pieces();
    ASSERT_EQ(after.size(), before.size());
    std::vector<std::size_t> changed;
    for (std::size_t k = 0; k < after.size(); ++k) {
      if (after[k] != before[k]) changed.push_back(k);
    }
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_NE(after[changed[0]].find(change.line), std::string::npos);
    EXPECT_EQ(changed[1], after.size() - 1);  // the stats
    before = after;
  }

  auto searched = kept_store_details_text(ctx(), "ST-001", "C12");
  ASSERT_TRUE(searched.ok()) << searched.error();
  EXPECT_TRUE((*searched)->piece_starts().empty());
}

}  // namespace
}  // namespace kestov
