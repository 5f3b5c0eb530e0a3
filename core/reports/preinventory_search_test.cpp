/*
 * Runs the pre-inventory search against a small database and checks which products it lists, in
 * what order, and with which count and flags. The tests start from the fixture's four cards and
 * the stores of two profiles, add stock of their own, and mostly ask through Search, whose answers
 * Codes reduces to product codes so that the order can be compared too. Later tests compare the
 * long-lived fixture connection, which keeps figures between searches, with a connection opened
 * just for the comparison. The last one holds the kept batch list against the SQL statement it
 * stands for.
 */
#include "core/reports/preinventory_search.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "core/reports/report_test_support.h"

namespace kestov {
namespace {

using testing_support::ProductSpec;
using testing_support::StockSpec;

// Keeps the order of the answer, so a comparison with a list of codes checks ranking as well as
// membership. The answer must be an object that holds items, because a lookup in a const value
// cannot add the key.
std::vector<std::string> Codes(const Json& answer) {
  std::vector<std::string> codes;
  for (const Json& item : answer["items"]) codes.push_back(item["code"]);
  return codes;
}

class PreinventorySearch : public testing_support::ReportDb {
 protected:
  // Cards are listed newest first when nothing else ranks them, so the order of the AddProduct
  // calls matters: the expected lists read it backwards, from PAN2 to 0000012345. The second
  // profile and its store ST-900 are there so that tests can put stock where the first profile
  // must not see it.
  void SetUp() override {
    ReportDb::SetUp();
    AddStore({.store_no = "ST-001", .name = "Main"});
    Exec("INSERT INTO profiles (id, name) VALUES (2, 'other')");
    AddStore({.store_no = "ST-900", .name = "Other profile", .profile = 2});
    AddProduct({.code = "0000012345", .name = "Aspirin", .name_en = "Aspirin"});
    AddProduct({.code = "KD5", .name = "Keto", .name_en = "Keto cream"});
    AddProduct({.code = "PAN1", .name = "Panadol", .name_en = "Panadol", .gtin = "06221234567890"});
    AddProduct({.code = "PAN2", .name = "Panadol Night", .name_en = "Panadol Night"});
  }
  // Takes its arguments in another order than preinventory_search does: the stock filter and the
  // mode come first here, because most tests leave the page at limit 100 and offset 0.
  Json Search(const std::string& query, bool stock_only = false, const std::string& mode = "start",
              int64_t limit = 100, int64_t offset = 0) {
    auto r = preinventory_search(ctx(), query, limit, offset, mode, stock_only);
    // An EXPECT and not an ASSERT, since an ASSERT returns without a value and this method returns
    // one. After a failure the caller gets a null answer and its own checks go on from there.
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
};

TEST_F(PreinventorySearch, ABlankQueryListsTheNewestProducts) {
  Json r = Search("");
  EXPECT_EQ(Codes(r), (std::vector<std::string>{"PAN2", "PAN1", "KD5", "0000012345"}));
  EXPECT_EQ(r["total"], 4);
  EXPECT_EQ(r["bypassed_stock_filter"], false);
  EXPECT_EQ(r["qr_gtin"], "");
  EXPECT_FALSE(r["items"][0].contains("matched_qr_batch"));
  EXPECT_EQ(r["items"][0]["pre_inventory_stores"], Json::array());
  EXPECT_EQ(r["items"][0]["pre_inventory_total_qty"], 0);
  EXPECT_EQ(r["items"][1]["gtin_list"], Json::array({"06221234567890"}));

  // Offset 1 skips PAN2 and limit 2 takes the next two. The total is counted apart from the page,
  // so the limit of 0 below still reports 4.
  EXPECT_EQ(Codes(Search("", false, "start", 2, 1)), (std::vector<std::string>{"PAN1", "KD5"}));
  Json none = Search("", false, "start", 0, 0);
  EXPECT_EQ(none["items"], Json::array());
  EXPECT_EQ(none["total"], 4);
  EXPECT_EQ(Search("", false, "start", -1, 1)["items"].size(), 3u);  // a negative limit is no limit
}

TEST_F(PreinventorySearch, TheStockFilterKeepsStockedProductsUnlessTheQueryNamesOne) {
  // No stock recorded anywhere: a word gives the short answer.
  EXPECT_EQ(Search("panadol", true).dump(),
            R"({"items":[],"total":0,"limit":100,"offset":0,"bypassed_stock_filter":false})");
  // Digits set the filter aside even when no card has that code. The answer then carries qr_gtin,
  // a key that the short answer above does not have.
  Json digits = Search("99999", true);
  EXPECT_EQ(digits["bypassed_stock_filter"], true);
  EXPECT_TRUE(digits.contains("qr_gtin"));

  // No store is given, so the row goes into GENERAL, as the store check below shows. GENERAL
  // counts for the profile although it is not one of the stores added in SetUp.
  AddStock({.product_code = "PAN2", .batch_number = "B", .system_qty = 3});
  AddStock({.product_code = "KD5", .system_qty = 1, .store_no = "ST-001"});
  Json blank = Search("", true);
  EXPECT_EQ(Codes(blank), (std::vector<std::string>{"PAN2", "KD5"}));
  EXPECT_EQ(blank["total"], 2);
  EXPECT_EQ(blank["items"][0]["pre_inventory_total_qty"], 3.0);
  EXPECT_EQ(blank["items"][0]["pre_inventory_stores"][0]["store_no"], "GENERAL");

  // Both Panadol cards match the word, but PAN1 has no stock yet and drops out. Without the filter
  // the total is 2 again.
  EXPECT_EQ(Codes(Search("panadol", true)), (std::vector<std::string>{"PAN2"}));
  EXPECT_EQ(Search("panadol", true)["bypassed_stock_filter"], false);
  EXPECT_EQ(Search("panadol", false)["total"], 2);
  EXPECT_EQ(Search("panadol", false)["bypassed_stock_filter"], false);

  struct Named {
    const char* query;
    bool bypass;
  };
  const Named named[] = {
      {"12345", true},          // all digits: no lookup at all
      {"12345.0", true},        // cleaned, padded to the code 0000012345
      {"pan1", true},           // the code in another letter case
      {"ني5", true},            // KD5 typed under the Arabic keyboard layout
      {"06221234567890", true},
      {"panadol", false},       // a word that names no code
  };
  for (const Named& n : named) {
    SCOPED_TRACE(n.query);
    // The flag tells that a requested filter was set aside, not that the query named a product.
    // The same six queries therefore all report false once no filter is asked for.
    EXPECT_EQ(Search(n.query, true)["bypassed_stock_filter"], n.bypass);
    EXPECT_EQ(Search(n.query, false)["bypassed_stock_filter"], false);
  }
  // With the filter set aside, a product without stock is found.
  EXPECT_EQ(Codes(Search("pan1", true)), (std::vector<std::string>{"PAN1"}));
}

TEST_F(PreinventorySearch, TheStockFilterAlsoWorksWhenMostCardsHaveStock) {
  // Three of four cards stocked: the filter is written as the cards without stock.
  AddStock({.product_code = "PAN1", .system_qty = 1});
  AddStock({.product_code = "PAN2", .system_qty = 2});
  AddStock({.product_code = "12345", .system_qty = 3});  // resolves to 0000012345
  // KD5 is the one card without stock, so leaving it out must give the other three in their usual
  // order. A wrong resolution of 12345 would show here as a missing 0000012345.
  EXPECT_EQ(Codes(Search("", true)), (std::vector<std::string>{"PAN2", "PAN1", "0000012345"}));
  EXPECT_EQ(Search("", true)["total"], 3);
  // The word matches the name of KD5 but is no code, so the filter stays in force and the list is
  // empty.
  EXPECT_EQ(Codes(Search("keto", true)), (std::vector<std::string>{}));
  EXPECT_EQ(Codes(Search("panadol", true)), (std::vector<std::string>{"PAN2", "PAN1"}));
}

TEST_F(PreinventorySearch, ACompleteScanSearchesByItsGtin) {
  AddStock({.product_code = "PAN2", .system_qty = 3});
  // The scan holds a GTIN under 01, an expiry date under 17 and a batch under 10. PAN1 owns the
  // GTIN and has no stock, while PAN2 has some, so a list of just PAN1 shows that the GTIN chose
  // the product and that the filter did not remove it.
  Json r = Search("(01)06221234567890(17)270131(10)ab12", true);
  EXPECT_EQ(r["qr_gtin"], "06221234567890");
  EXPECT_EQ(r["qr_batch"], "AB12");
  EXPECT_EQ(r["bypassed_stock_filter"], true);
  ASSERT_EQ(Codes(r), (std::vector<std::string>{"PAN1"}));
  // The batch comes from the scan and not from a stock row, as PAN1 has none. That is also why
  // matched_batch_numbers, which reports batches found in stock, is absent.
  EXPECT_EQ(r["items"][0]["matched_qr_batch"], "AB12");
  EXPECT_FALSE(r["items"][0].contains("matched_batch_numbers"));

  Json typed = Search("(01)06221234567890", true);  // no batch or serial: typed text
  EXPECT_EQ(typed["qr_gtin"], "");
}

TEST_F(PreinventorySearch, BatchNumbersOfStockRowsFindTheirProducts) {
  AddStock({.product_code = "12345", .batch_number = " ab12x ", .system_qty = 1});  // code without leading zeros
  AddStock({.product_code = "12345", .batch_number = "AB12", .system_qty = 1, .store_no = "ST-001"});
  AddStock({.product_code = "12345", .batch_number = "ab12", .system_qty = 1});
  AddStock({.product_code = "KD5", .batch_number = "zab12", .system_qty = 1});
  AddStock({.product_code = "PAN2", .batch_number = "AB123", .system_qty = 1, .store_no = "ST-900"});  // other profile
  AddStock({.product_code = "GHOST", .batch_number = "AB12", .system_qty = 1});                      // no card

  // Of the six rows, zab12 does not start with the query, the ST-900 row belongs to the other
  // profile and GHOST has no card. The three rows left all resolve from 12345 to 0000012345.
  // Trimmed and upper-cased they give AB12X, AB12 and AB12, listed once each with AB12 first.
  Json start = Search("ab12");
  EXPECT_EQ(Codes(start), (std::vector<std::string>{"0000012345"}));
  EXPECT_EQ(start["items"][0]["matched_batch_numbers"], Json::array({"AB12", "AB12X"}));
  EXPECT_EQ(start["total"], 1);

  Json anywhere = Search("ab12", false, "contains");
  // Now zab12 matches too. KD5 was added after 0000012345, so it comes first.
  EXPECT_EQ(Codes(anywhere), (std::vector<std::string>{"KD5", "0000012345"}));
  EXPECT_EQ(anywhere["items"][0]["matched_batch_numbers"], Json::array({"ZAB12"}));

  // A product let in by a batch number ranks after the products that match by name.
  AddProduct({.code = "AB12-CARD", .name = "ab12 gel", .name_en = "ab12 gel"});
  EXPECT_EQ(Codes(Search("ab12")), (std::vector<std::string>{"AB12-CARD", "0000012345"}));
}

TEST_F(PreinventorySearch, TheCountStopsAfterAThousand) {
  Exec("BEGIN");
  // One transaction around the inserts spares a commit for each of the 1005 cards.
  for (int i = 0; i < 1005; ++i) AddProduct({.code = "ZX" + std::to_string(i), .name = "Zinc " + std::to_string(i)});
  Exec("COMMIT");
  Json r = Search("zx", false, "start", 10, 5);
  // Counting stops at 1001, which stands for more than a thousand, though 1005 cards match. The
  // page is not touched by this cap and still holds its ten items.
  EXPECT_EQ(r["total"], 1001);
  EXPECT_EQ(r["items"].size(), 10u);
  EXPECT_EQ(r["limit"], 10);
  EXPECT_EQ(r["offset"], 5);
}

TEST_F(PreinventorySearch, KnownCodeTestReadsCardsAndExtraBarcodes) {
  AddExtraBarcode("PAN2", "EXTRA-77");
  struct Case {
    const char* text;
    bool known;
  };
  const Case cases[] = {
      {"0042", true},        // digits end the test without a lookup
      {"extra-77", true},    // upper-cased variant equals the extra barcode
      {"EXTRA77", false},    // cleaned forms drop the hyphen, the row keeps it
      {"kd5", true},
      {"nothing", false},
      {"%", false},          // compared exactly, never as a pattern
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Asks the test behind the stock filter directly, so a wrong answer is reported for the text
    // itself and not through a search result.
    auto r = query_names_known_code(ctx(), c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.known);
  }
}

// The figures and the stock filter are kept on the connection between
// searches; whatever changes the data, the next search answers as a
// connection that kept nothing would.
TEST_F(PreinventorySearch, KeptFiguresFollowEveryChangeOfTheData) {
  const std::string file = tmp_.file("kestov.db");
  // Despite its name this asks on whichever connection it is given, so on the fixture's own
  // connection the answers may come from kept figures. It joins six answers, three queries with
  // the filter off and on. The query px starts no card's code or name and gains a match once the
  // batch px1 is written.
  auto fresh_answers = [&](ApiContext& on) {
    std::string all;
    for (const char* query : {"", "panadol", "px"}) {
      for (bool stock_only : {false, true}) {
        auto r = preinventory_search(on, query, 100, 0, "start", stock_only);
        EXPECT_TRUE(r.ok()) << r.error();
        all += (r.ok() ? r->dump() : std::string("failed")) + "\n";
      }
    }
    return all;
  };
  // Opens the same file again. The connection closes when its owner leaves scope, and statements
  // run on it outside a transaction commit one by one, so the fixture's connection meets them as
  // foreign commits.
  auto other_connection = [&] {
    auto opened = Db::open(file, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(opened.ok()) << opened.error();
    return std::move(*opened);
  };
  auto exec_on = [](Db& on, const char* sql) {
    auto st = on.exec(sql);
    EXPECT_TRUE(st.ok()) << st.error() << " in " << sql;
  };
  AddStock({.product_code = "PAN1", .system_qty = 2});
  AddStore({.store_no = "ST-002", .name = "Second"});
  AddStock({.product_code = "KD5", .system_qty = 1, .store_no = "ST-002"});
  AddStock({.product_code = "NEW-9", .system_qty = 5});  // no card yet

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The cases run in this order on one database and build on each other. The restore, for example,
  // changes the PAN2 stock that the first case added.
  const Case cases[] = {
      {"a row written on the same connection", [&] { AddStock({.product_code = "PAN2", .system_qty = 4}); }},
      {"a commit of another connection",
       [&] {
         auto other = other_connection();
         exec_on(*other, "UPDATE inventory_records SET system_qty = 7 WHERE product_code = 'PAN1'");
       }},
      {"a store renamed elsewhere",
       [&] {
         auto other = other_connection();
         exec_on(*other, "UPDATE stock_stores SET store_name = 'Renamed' WHERE store_no = 'ST-002'");
       }},
      {"a card added elsewhere that a stocked code now resolves to",
       [&] {
         auto other = other_connection();
         exec_on(*other, "INSERT INTO products (code, name, name_en) VALUES ('NEW-9', 'Panadol Extra', 'Panadol Extra')");
       }},
      {"a batch number written elsewhere",
       [&] {
         auto other = other_connection();
         exec_on(*other, "UPDATE inventory_records SET batch_number = 'px1' WHERE product_code = 'KD5'");
       }},
      {"a database restored into this connection through the backup API",
       [&] {
         const std::string copy = tmp_.file("restored.db");
         exec_on(db(), ("VACUUM INTO '" + copy + "'").c_str());
         {
           // The inner block closes the source before the count below is read. An ASSERT that
           // fails in here leaves just this lambda, not the whole test.
           auto source = Db::open(copy, SQLITE_OPEN_READWRITE);
           ASSERT_TRUE(source.ok()) << source.error();
           exec_on(**source, "DELETE FROM inventory_records WHERE product_code = 'PAN1'");
           exec_on(**source, "UPDATE inventory_records SET system_qty = 9 WHERE product_code = 'PAN2'");
           // The destination comes first in this call: pages flow from the copy into the fixture's
           // open connection. No SQL statement writes the rows there, so figures that watched just
           // for statements would go stale. A step of -1 copies all the pages at once and ends
           // with SQLITE_DONE.
           sqlite3_backup* backup = sqlite3_backup_init(db().handle(), "main", (*source)->handle(), "main");
           ASSERT_NE(backup, nullptr) << db().error_text();
           EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
           EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
         }
         EXPECT_EQ(Scalar("SELECT COUNT(*) FROM inventory_records WHERE product_code = 'PAN1'"), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Asking before the change fills what the connection keeps. Without it the later comparison
    // would prove nothing about stale figures.
    const std::string before = fresh_answers(ctx());
    c.change();
    auto other = other_connection();
    ApiContext other_ctx{*other, 1, ""};
    const std::string expected = fresh_answers(other_ctx);
    EXPECT_NE(expected, before) << "the change must show in the answers";
    EXPECT_EQ(fresh_answers(ctx()), expected);
  }

  // Another profile on the same connection gets its own figures.
  AddStock({.product_code = "KD5", .system_qty = 6, .store_no = "ST-900"});
  const std::string first = fresh_answers(ctx());
  ApiContext second_profile{db(), 2, ""};
  const std::string second = fresh_answers(second_profile);
  EXPECT_NE(second, first);
  EXPECT_NE(second.find("ST-900"), std::string::npos);
  EXPECT_EQ(fresh_answers(ctx()), first);
}

TEST_F(PreinventorySearch, FiguresReadInsideATransactionAreNotKeptPastItsRollback) {
  AddStock({.product_code = "PAN1", .system_qty = 2});
  const std::string before = Search("panadol", true).dump();
  Exec("BEGIN");
  AddStock({.product_code = "PAN2", .system_qty = 3});
  // The search inside the transaction must see the uncommitted PAN2 stock. After the rollback the
  // same query must forget it, although no commit took place that could mark the figures as old.
  EXPECT_EQ(Codes(Search("panadol", true)), (std::vector<std::string>{"PAN2", "PAN1"}));
  Exec("ROLLBACK");
  EXPECT_EQ(Search("panadol", true).dump(), before);
}

// The batch-number search reads its rows from a kept list; it picks the same
// rows, in the same order and up to the same limit, as the statement that
// matched them in SQL.
TEST_F(PreinventorySearch, BatchRowsAreTheOnesTheStatementPicked) {
  // The pattern has no ESCAPE clause, so a backslash in it is an ordinary character. There is no
  // ORDER BY either: the rows come in the order the engine reads them, and the limit of 200 cuts
  // that order, which the kept list has to reproduce.
  constexpr const char* STATEMENT =
      "SELECT DISTINCT product_code, COALESCE(barcode, '') AS barcode, UPPER(TRIM(batch_number)) AS batch_number "
      "FROM inventory_records WHERE batch_number IS NOT NULL AND TRIM(batch_number) != '' "
      "AND UPPER(TRIM(batch_number)) LIKE ? AND store_no IN "
      "(SELECT 'GENERAL' UNION ALL SELECT store_no FROM stock_stores WHERE profile_id = ?) LIMIT 200";
  // The literal with the invalid byte is split in two because a hex escape would otherwise take
  // the following 1 as another digit. Blank batches are included since the statement leaves them
  // out.
  const char* batches[] = {"ab1", " AB1 ", "Ab1", "a_b", "a%b", "xab1", "", "  ", "دفعة1", "ab\xFF" "1", "AB10", "b"};
  const char* stores[] = {"GENERAL", "ST-001", "ST-900", "GENERAL"};
  for (int i = 0; i < 700; ++i) {
    AddStock({.product_code = "C" + std::to_string(i % 97), .batch_number = batches[i % std::size(batches)],
              .system_qty = 1, .barcode = i % 5 ? "" : "62" + std::to_string(i % 7), .store_no = stores[i % 4]});
  }
  Exec("UPDATE inventory_records SET batch_number = NULL WHERE id % 11 = 0");
  Exec("UPDATE inventory_records SET barcode = NULL WHERE id % 13 = 0");
  Exec("UPDATE inventory_records SET product_code = 42 WHERE id % 17 = 0");
  // Wildcards in the stored batches are plain text, while those in the pattern work: A_B% finds
  // both a_b and a%b, because the underscore stands for any one character.
  for (const char* pattern : {"AB1%", "%AB1%", "A_B%", "%\\%%", "%", "دفعة%", "B%", "NOTHING%", "%1"}) {
    SCOPED_TRACE(pattern);
    auto kept = stock_rows_by_batch(ctx(), pattern);
    ASSERT_TRUE(kept.ok()) << kept.error();
    // Rows are compared as text with invalid bytes replaced, since a plain dump throws on them.
    // The text also fixes the order of the rows.
    EXPECT_EQ(Json(*kept).dump(-1, ' ', false, Json::error_handler_t::replace),
              Json(Rows(STATEMENT, {std::string(pattern), int64_t{1}})).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // Confirms that the data is large enough to reach the limit, so the comparison for this pattern
  // covers the cut as well.
  EXPECT_EQ(stock_rows_by_batch(ctx(), "%")->size(), 200u);
}

}  // namespace
}  // namespace kestov
