/*
 * Runs the store search against a database seeded by each test and checks what matches, how
 * summaries are ordered and capped, and how names, batches, prices and totals come out. The
 * fixture seeds one store and three cards; a test adds count lines and general stock, searches,
 * and compares the JSON member by member. Rows have to be in place before the search that is to
 * see them. Two tests compare separate answers with each other, and one of these moves the
 * catalogue into memory between them, so its order of calls matters.
 */
#include "core/reports/store_search.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/catalog/catalog_memory.h"
#include "core/reports/report_test_support.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

using testing_support::EntrySpec;
using testing_support::ProductSpec;
using testing_support::StockSpec;

// Keeps the order of iteration, so comparing with a literal list pins the order of the members as
// well as their presence. The expected lists are not alphabetical.
std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<std::string> Codes(const Json& list, const char* key) {
  std::vector<std::string> codes;
  for (const Json& v : list) codes.push_back(v[key]);
  return codes;
}

// The three cards differ on purpose: PAN1 has an English name, a GTIN and a selling price, PAN2
// lacks all three and has to fall back, and BRU1 must stay out of the answers to "pan".
class StoreSearch : public testing_support::ReportDb {
 protected:
  void SetUp() override {
    ReportDb::SetUp();
    AddStore({.store_no = "ST-001", .name = "Main"});
    AddProduct({.code = "PAN1", .name = "بانادول", .name_en = "Panadol Extra", .gtin = "06221234567890",
                .selling_price = 12.0});
    AddProduct({.code = "PAN2", .name = "Panadol Night", .name_en = "", .selling_price = 0, .unit_price = 7.5});
    AddProduct({.code = "BRU1", .name = "Brufen", .name_en = "Brufen 400"});
  }
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  // After a failed search the test goes on with a null Json, so later checks fail too; the first
  // message holds the error.
  Json Search(const std::string& query, const std::string& mode = "start", const std::string& store = "ST-001") {
    auto r = store_search(ctx(), store, query, mode);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
};

TEST_F(StoreSearch, ABlankQueryListsTheWholeStore) {
  // Stored with spaces, in lower case and under the name "x", to show that the answer trims and
  // upper-cases the batch and prefers the card's English name.
  AddEntry({.store_no = "ST-001", .product_code = "PAN1", .batch_number = " b1 ", .counted_qty = 2, .product_name = "x"});
  AddEntry({.store_no = "ST-001", .product_code = "ZZZ", .counted_qty = 1, .product_name = "line"});
  Json r = Search("   ");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"success", "query", "store_no", "store", "items", "product_summaries",
                                               "store_details"}));
  // The query comes back trimmed: three spaces become an empty string.
  EXPECT_EQ(r["query"], "");
  ASSERT_EQ(r["items"].size(), 2u);
  EXPECT_EQ(r["items"][0]["product_code"], "ZZZ");  // newest first
  EXPECT_EQ(r["items"][1]["product_name"], "Panadol Extra");
  EXPECT_EQ(r["items"][1]["batch_number"], "B1");
  EXPECT_EQ(r["items"][1]["selling_price"], 12);
  // A blank query still carries the summaries member, as an empty array, but the key list above
  // has no match counts and no scan members.
  EXPECT_EQ(r["product_summaries"], Json::array());
  EXPECT_EQ(Keys(r["store_details"]), (std::vector<std::string>{"store", "items", "stats"}));
  EXPECT_EQ(r["store_details"]["items"], r["items"]);
}

TEST_F(StoreSearch, CountedProductsComeFirstEachWithItsLinesAndTheGeneralStock) {
  // "ab1" and "AB1 " are the same batch once normalised, yet they stay two rows: entry_count is 2,
  // batch_rows has two AB1 rows, and the total is 2 + 3.5 = 5.5.
  AddEntry({.store_no = "ST-001", .product_code = "PAN2", .batch_number = "ab1", .counted_qty = 2});
  AddEntry({.store_no = "ST-001", .product_code = "PAN2", .batch_number = "AB1 ", .counted_qty = 3.5});
  // If lines of other stores leaked in, PAN1 would turn up as counted with 9.
  AddEntry({.store_no = "ST-002", .product_code = "PAN1", .counted_qty = 9});  // another store
  AddStock({.product_code = "PAN2", .system_qty = 1});
  // Stock is summed over a product's batches: 1 + 0.03125 = 1.03125. Binary floating point holds
  // that value exactly, so it is a true tie at four decimals; rounding half up would give 1.0313.
  AddStock({.product_code = "PAN2", .batch_number = "X", .system_qty = 0.03125});

  Json r = Search("pan");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"success", "query", "store_no", "store", "items", "product_summaries",
                                               "counted_matches_count", "uncounted_matches_count", "qr_gtin",
                                               "qr_batch", "store_details"}));
  EXPECT_EQ(Codes(r["product_summaries"], "product_code"), (std::vector<std::string>{"PAN2", "PAN1"}));
  EXPECT_EQ(r["counted_matches_count"], 1);
  EXPECT_EQ(r["uncounted_matches_count"], 1);

  const Json& counted = r["product_summaries"][0];
  EXPECT_EQ(Keys(counted), (std::vector<std::string>{"product_code", "name_en", "name_ar", "scientific_name",
                                                     "company", "barcode", "gtin", "selling_price", "store_no",
                                                     "store_name", "store_status", "is_counted_in_store",
                                                     "total_counted_qty", "entry_count", "store_system_qty",
                                                     "batch_rows"}));
  EXPECT_EQ(counted["name_en"], "Panadol Night");  // the card has no English name
  EXPECT_EQ(counted["selling_price"], 7.5);        // unit price when the selling price is 0
  EXPECT_EQ(counted["is_counted_in_store"], true);
  EXPECT_EQ(counted["total_counted_qty"], 5.5);
  EXPECT_EQ(counted["entry_count"], 2);
  EXPECT_EQ(counted["store_system_qty"], 1.0312);  // 1.03125, the tie to the even digit
  ASSERT_EQ(counted["batch_rows"].size(), 2u);
  EXPECT_EQ(counted["batch_rows"][0]["batch_number"], "AB1");
  EXPECT_EQ(counted["batch_rows"][1]["batch_number"], "AB1");

  // A product not counted here gets the same members with zeros and an empty array, so a reader
  // needs no null checks.
  const Json& other = r["product_summaries"][1];
  EXPECT_EQ(other["is_counted_in_store"], false);
  EXPECT_EQ(other["total_counted_qty"], 0.0);
  EXPECT_EQ(other["entry_count"], 0);
  EXPECT_EQ(other["store_system_qty"], 0.0);
  EXPECT_EQ(other["batch_rows"], Json::array());
  EXPECT_EQ(other["gtin"], "06221234567890");
  // A whole price is written as an integer, 12 and not 12.0, while PAN2's 7.5 keeps its fraction.
  // The comparison with 12 in the blank query test could not tell the two apart.
  EXPECT_TRUE(other["selling_price"].is_number_integer());

  // The lines of the matched products, completed by their cards.
  ASSERT_EQ(r["items"].size(), 2u);
  EXPECT_EQ(r["items"][0]["product_name"], "Panadol Night");
  EXPECT_EQ(r["store_details"]["items"], r["items"]);
}

TEST_F(StoreSearch, LinesMatchFromTheStartOrAnywhere) {
  // No card has this code, so whatever is found comes from the line itself.
  AddEntry({.store_no = "ST-001", .product_code = "LOC-77", .batch_number = "xq9", .counted_qty = 1,
            .product_name = "Local cream"});
  struct Case {
    const char* query;
    const char* mode;
    bool found;
  };
  const Case cases[] = {
      {"loc", "start", true},     // code prefix, any ASCII case
      {"local", "start", true},   // name prefix
      {"cream", "start", false},  // inside the name
      {"cream", "contains", true},
      {"XQ", "start", true},      // batch prefix, upper-cased
      {"q9", "contains", true},
      {"q9", "start", false},
      {"l_c", "start", true},     // LIKE wildcards work as such
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.mode);
    Json r = Search(c.query, c.mode);
    EXPECT_EQ(r["items"].size(), c.found ? 1u : 0u);
    if (c.found) {
      // Known only from the line: summarised from it.
      ASSERT_EQ(r["product_summaries"].size(), 1u);
      EXPECT_EQ(r["product_summaries"][0]["name_en"], "Local cream");
      EXPECT_EQ(r["product_summaries"][0]["is_counted_in_store"], true);
    }
  }
}

// A product brought in by the batch of one of its lines alone is summarised
// from its whole card, and all its lines come with it, named after the card.
TEST_F(StoreSearch, AProductFoundByItsLineIsSummarisedFromItsWholeCard) {
  // "zz1" appears nowhere on the card. The match comes from the batch of one line, and the second
  // line, batch "other", follows because it has the same product: 2 + 3 = 5.
  AddProduct({.code = "CRD9", .name = "Card nine", .name_en = "Card Nine", .name_ar = "صنف تسعة", .barcode = "555",
              .selling_price = 4.5});
  Exec("UPDATE products SET company = 'Acme' WHERE code = 'CRD9'");
  AddExtraBarcode("CRD9", "556");
  AddEntry({.store_no = "ST-001", .product_code = "CRD9", .batch_number = "zz1", .counted_qty = 2, .product_name = "old"});
  AddEntry({.store_no = "ST-001", .product_code = "CRD9", .batch_number = "other", .counted_qty = 3,
            .product_name = "old"});
  Json r = Search("zz1");
  ASSERT_EQ(r["product_summaries"].size(), 1u);
  const Json& summary = r["product_summaries"][0];
  EXPECT_EQ(summary["product_code"], "CRD9");
  EXPECT_EQ(summary["name_ar"], "صنف تسعة");
  EXPECT_EQ(summary["company"], "Acme");
  // A separately added barcode wins over the 555 on the card itself.
  EXPECT_EQ(summary["barcode"], "556");
  EXPECT_EQ(summary["selling_price"], 4.5);
  EXPECT_EQ(summary["entry_count"], 2);
  EXPECT_EQ(summary["total_counted_qty"], 5.0);
  ASSERT_EQ(r["items"].size(), 2u);
  for (const Json& line : r["items"]) {
    EXPECT_EQ(line["product_name"], "Card Nine");
  }
}

// Products known only from their lines take the lines' names from their
// cards alike whether the catalogue is in memory or read by statement.
TEST_F(StoreSearch, LinesAreNamedFromTheirCardsWithTheCatalogueInMemoryAsWithout) {
  AddProduct({.code = "N1", .name = "Named one", .name_en = "Name One"});
  AddProduct({.code = "N2", .name = "Named two", .name_en = ""});
  AddProduct({.code = "N3", .name = "Named three"});
  // NULL and the empty string must both count as having no English name; N2 covers the empty one.
  Exec("UPDATE products SET name_en = NULL WHERE code = 'N3'");
  // The byte FF cannot occur in valid UTF-8, so this name puts the replacement of invalid text to
  // work in both ways of reading the catalogue.
  Exec("INSERT INTO products (code, name, name_en) VALUES ('N4', CAST(X'4E61FF6D65' AS TEXT), '')");
  // N9 has no card. Each code gets one line without a name and one with, which makes the ten lines
  // expected below.
  for (const char* code : {"N1", "N2", "N3", "N4", "N9"}) {
    AddEntry({.store_no = "ST-001", .product_code = code, .batch_number = "zz7", .counted_qty = 1});
    AddEntry({.store_no = "ST-001", .product_code = code, .batch_number = "zz8", .counted_qty = 1,
              .product_name = "as counted"});
  }
  // Has to run before the catalogue goes into memory, as it is the reference for the comparisons
  // in the loop.
  const Json by_statement = Search("zz");
  ASSERT_EQ(by_statement["items"].size(), 10u);
  std::map<std::string, Json> names;  // code and batch to the line's name
  for (const Json& line : by_statement["items"])
    names[line["product_code"].get<std::string>() + line["batch_number"].get<std::string>()] = line["product_name"];
  // These five checks show the order of choice for a line's name: the card's English name, then
  // the name on the line, then the card's plain name, then empty. N2 takes "as counted" for ZZ8,
  // but "Named two" for ZZ7, which has no name of its own.
  EXPECT_EQ(names["N1ZZ7"], "Name One");
  EXPECT_EQ(names["N2ZZ7"], "Named two");
  EXPECT_EQ(names["N3ZZ7"], "Named three");
  EXPECT_EQ(names["N2ZZ8"], "as counted");
  EXPECT_EQ(names["N9ZZ7"], "");
  keep_catalog_in_memory(db().shared(), tmp_.file("kestov.db"));
  // Both modes must give the same text as the "start" reference, because "zz" begins every batch
  // here and so matches the same lines either way.
  for (const char* mode : {"start", "contains"}) {
    auto in_memory = store_search_text(ctx(), "ST-001", "zz", mode);
    ASSERT_TRUE(in_memory.ok()) << in_memory.error();
    // Ties the text form to the tree form for the same mode; the next check ties both to the
    // answer from before the switch.
    EXPECT_EQ(*in_memory, json_text(Search("zz", mode)));
    EXPECT_EQ(*in_memory, json_text(by_statement)) << mode;
  }
}

TEST_F(StoreSearch, ACompleteScanSearchesByGtinAndKeepsItsBatch) {
  AddEntry({.store_no = "ST-001", .product_code = "PAN1", .batch_number = "AB12", .counted_qty = 1});
  AddEntry({.store_no = "ST-001", .product_code = "PAN1", .batch_number = "ZZ", .counted_qty = 1});
  AddEntry({.store_no = "ST-001", .product_code = "BRU1", .batch_number = " ab12", .counted_qty = 4});
  // In GS1 element strings (01) introduces the GTIN, (17) the expiry date and (10) the batch. The
  // batch is upper-cased like those of the lines.
  Json r = Search("(01)06221234567890(17)270131(10)ab12");
  EXPECT_EQ(r["qr_gtin"], "06221234567890");
  EXPECT_EQ(r["qr_batch"], "AB12");
  // The lines are chosen by batch and not by GTIN: BRU1's " ab12" is kept although the scan names
  // PAN1, and PAN1's own ZZ is dropped.
  ASSERT_EQ(r["items"].size(), 2u);
  for (const Json& line : r["items"]) EXPECT_EQ(line["batch_number"], "AB12");
  ASSERT_FALSE(r["product_summaries"].empty());
  EXPECT_EQ(r["product_summaries"][0]["product_code"], "PAN1");
  // PAN1 has two lines in the store, but the summary counts the one in the scanned batch, unlike a
  // typed search, which brings in all lines of a product.
  EXPECT_EQ(r["product_summaries"][0]["entry_count"], 1);

  // A GTIN without batch or serial is typed text.
  Json typed = Search("(01)06221234567890");
  EXPECT_EQ(typed["qr_gtin"], "");
  EXPECT_EQ(typed["qr_batch"], "");
}

TEST_F(StoreSearch, AtMostThirtySummariesWithTheFullCounts) {
  for (int i = 0; i < 45; ++i) {
    const std::string code = "MX" + std::to_string(100 + i);
    AddProduct({.code = code, .name = "Mix " + std::to_string(i)});
    // 45 products are five rounds of nine with four counted in each, so 20 are counted and 25 are
    // not. The quantity is 0 because a line makes its product counted whatever its quantity.
    if (i % 9 < 4) AddEntry({.store_no = "ST-001", .product_code = code, .counted_qty = 0});  // 20 of them
  }
  Json r = Search("mx");
  EXPECT_EQ(r["counted_matches_count"], 20);
  EXPECT_EQ(r["uncounted_matches_count"], 25);
  ASSERT_EQ(r["product_summaries"].size(), 30u);
  // The 20 counted products fill the first places and 10 of the 25 others the rest, while the two
  // counts above still cover all 45.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(r["product_summaries"][i]["is_counted_in_store"], i < 20) << i;
}

TEST_F(StoreSearch, ACountedProductPastTheCatalogueLimitIsStillCounted) {
  // The oldest of a hundred cards ranks last, past the catalogue's limit.
  for (int i = 0; i < 100; ++i)
    AddProduct({.code = "CC" + std::to_string(100 + i), .name = "كونكور " + std::to_string(i),
                .name_en = "CONCOR " + std::to_string(i), .name_ar = "كونكور " + std::to_string(i)});
  // The code does not start with either query, so this product has to be found through its card's
  // names, even though the card falls outside the 80 read.
  AddEntry({.store_no = "ST-001", .product_code = "CC100", .counted_qty = 3});
  for (const char* query : {"كونكور", "concor"}) {
    SCOPED_TRACE(query);
    Json r = Search(query);
    EXPECT_EQ(r["counted_matches_count"], 1);
    // All 80 cards read are uncounted; CC100 comes on top of them through its line. Were it one of
    // the 80, this would be 79.
    EXPECT_EQ(r["uncounted_matches_count"], STORE_SEARCH_CATALOG_LIMIT);
    ASSERT_FALSE(r["product_summaries"].empty());
    EXPECT_EQ(r["product_summaries"][0]["product_code"], "CC100");
    EXPECT_EQ(r["product_summaries"][0]["is_counted_in_store"], true);
  }
}

// Only the summaries shown are completed (barcodes, general stock, lines);
// each is the one a search for its product alone gives, whatever else the
// search matched and however many summaries did not fit.
TEST_F(StoreSearch, EachSummaryShownIsTheOneItsProductAloneGets) {
  for (int i = 0; i < 45; ++i) {
    const std::string code = "MX" + std::to_string(100 + i);
    AddProduct({.code = code, .name = "Mix " + std::to_string(i), .barcode = "62200" + std::to_string(i),
                .gtin = i % 3 == 0 ? "0622000000" + std::to_string(1000 + i) : "", .selling_price = 1.0 + i});
    if (i % 4 == 0) AddExtraBarcode(code, "EXTRA" + std::to_string(i));
    if (i % 5 != 1) AddStock({.product_code = code, .batch_number = "g" + std::to_string(i % 3), .system_qty = 0.5 + i});
    if (i % 5 == 2) AddStock({.product_code = code, .system_qty = 0.25});
    if (i % 9 < 4) {  // 20 counted, some in two batches
      AddEntry({.store_no = "ST-001", .product_code = code, .batch_number = "b" + std::to_string(i), .counted_qty = 1.5});
      if (i % 2 == 0) AddEntry({.store_no = "ST-001", .product_code = code, .counted_qty = 2});
    }
  }
  // Products known only from the store's lines.
  for (int i = 1; i <= 4; ++i) {
    // These codes have no card but start with "mx" as well, which raises the counted products from
    // 20 to 24.
    AddEntry({.store_no = "ST-001", .product_code = "MXL" + std::to_string(i), .batch_number = "l" + std::to_string(i),
              .counted_qty = 3, .barcode = "BL" + std::to_string(i), .product_name = "Loose " + std::to_string(i)});
  }
  AddStock({.product_code = "MXL2", .system_qty = 7});

  Json r = Search("mx");
  EXPECT_EQ(r["counted_matches_count"], 24);
  EXPECT_EQ(r["uncounted_matches_count"], 25);
  ASSERT_EQ(r["product_summaries"].size(), 30u);
  int with_stock = 0, with_lists = 0;
  for (const Json& summary : r["product_summaries"]) {
    const std::string code = summary["product_code"];
    SCOPED_TRACE(code);
    // No code here is the start of another, so searching for a code matches that product alone. A
    // new code such as MX1 would break this.
    Json alone = Search(code);
    ASSERT_EQ(alone["product_summaries"].size(), 1u);
    EXPECT_EQ(summary, alone["product_summaries"][0]);
    with_stock += summary["store_system_qty"] != 0.0;
    with_lists += summary["barcode"] != "";
    if (code == "MX100") EXPECT_EQ(summary["barcode"], "EXTRA0");  // the card's barcode rows come first
  }
  // The fixture reaches what is completed for the shown products only.
  EXPECT_GT(with_stock, 20);
  // Products without a card take part in this as well, with the barcode from their line.
  EXPECT_EQ(with_lists, 30);
}

TEST_F(StoreSearch, StoreViewAndStatsCoverTheWholeStore) {
  // The status is trimmed and lower-cased in the answer, and an empty store name is replaced by
  // the store number.
  Exec("UPDATE stock_stores SET status = '  In_Progress ', store_name = '' WHERE store_no = 'ST-001'");
  AddEntry({.store_no = "ST-001", .product_code = "PAN1", .counted_qty = 1, .cost_price = 0.006});
  AddEntry({.store_no = "ST-001", .product_code = "BRU1", .counted_qty = 2});
  AddStock({.product_code = "PAN1", .system_qty = 1, .cost_price = 0.004});
  Json r = Search("panadol");
  ASSERT_FALSE(r["product_summaries"].empty());
  EXPECT_EQ(r["product_summaries"][0]["store_status"], "in_progress");
  EXPECT_EQ(r["product_summaries"][0]["store_name"], "ST-001");
  const Json& stats = r["store_details"]["stats"];
  EXPECT_EQ(stats["counted_lines"], 2);   // every line, not only the matching ones
  EXPECT_EQ(stats["counted_qty"], 3.0);
  // Costs are rounded to two decimals at the end: 0.006 gives 0.01 and 0.004 gives 0.0.
  // Subtracting those rounded figures would make the difference 0.01; it is taken from the exact
  // values instead.
  EXPECT_EQ(stats["counted_cost"], 0.01);
  EXPECT_EQ(stats["system_cost"], 0.0);
  EXPECT_EQ(stats["diff_cost"], 0.0);     // 0.002 before rounding
  // Guards the size of the stats object; a member added or removed has to be matched here.
  EXPECT_EQ(Keys(stats).size(), 13u);
}

TEST_F(StoreSearch, AStoreOutsideTheProfileFallsBackToItsNewestStore) {
  AddStore({.store_no = "ST-002", .name = "Second"});
  // ST-404 is never added. The answer names the store actually used, ST-002, which was added after
  // the fixture's ST-001, and not the one asked for.
  Json r = Search("pan", "start", "ST-404");
  EXPECT_EQ(r["store_no"], "ST-002");
  EXPECT_EQ(r["store"]["store_name"], "Second");
}

}  // namespace
}  // namespace kestov
