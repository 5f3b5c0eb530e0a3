/*
 * Runs the catalogue import against the fixture's database and checks both its JSON answers and
 * the rows it leaves behind. The helpers write cards and registrations by plain SQL, so a test can
 * start from states of its own choosing, such as a card whose columns list codes that were never
 * registered. Most tests then commit a small chunk and read back products, registrations, changes
 * or search rows. Expected failures call the import directly, because the commit helper expects
 * success.
 */
#include "core/imports/catalog_import.h"

#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/db/query.h"
#include "core/db/schema.h"
#include "tests/support/db_fixture.h"

namespace kestov {
namespace {

class CatalogImport : public testing_support::DbTest {
 protected:
  // Fills the barcode and gtin columns only; a test that needs rows in product_barcodes adds them
  // with registration(). A failed ASSERT in these helpers ends the helper, not the test.
  void card(const std::string& code, const std::string& name = "card", const std::string& barcode = "",
            const std::string& gtin = "") {
    ASSERT_TRUE(sql_execute(*db_, "INSERT INTO products (code, name, barcode, gtin) VALUES (?, ?, ?, ?)",
                            {code, name, barcode, gtin})
                    .ok());
  }
  void registration(const std::string& code, const std::string& barcode, const std::string& type = "barcode") {
    ASSERT_TRUE(sql_execute(*db_, "INSERT INTO product_barcodes (product_code, barcode, barcode_type) VALUES (?, ?, ?)",
                            {code, barcode, type})
                    .ok());
  }
  // On an error the test is marked failed and goes on with an empty answer.
  Json commit(const Json& items, bool replace = false, bool only_new = false) {
    auto r = catalog_import_commit(*db_, items, replace, only_new);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
  // Expects a row to exist; use count() to check that there is none.
  Json one(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto r = sql_query_one(*db_, sql, std::move(params));
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : Json();
  }
  // Registered barcodes of a card in insertion order, as "type:barcode".
  std::vector<std::string> registrations(const std::string& code) {
    std::vector<std::string> out;
    auto rows = sql_query_rows(*db_, "SELECT barcode, barcode_type FROM product_barcodes WHERE product_code = ? ORDER BY id",
                               {code});
    for (auto& r : *rows) out.push_back(r["barcode_type"].get<std::string>() + ":" + r["barcode"].get<std::string>());
    return out;
  }
  int64_t count(const std::string& sql) { return *sql_query_scalar(*db_, sql); }
};

TEST_F(CatalogImport, LookupAnswersCardsOwnersAndTheLargestCode) {
  // The four codes probe the largest-code query: "10" counts as 10, "2000ab" as 2000 through its
  // leading digits, "X1" does not start with a digit, and the last has 11 characters, one too
  // many. The answer is 2000.
  card("10", "a", "B9");
  card("2000ab", "b");
  card("X1", "c");
  card("12345678901", "too long");
  registration("10", "111");
  registration("10", "06221", "gtin");
  registration("X1", "222");
  registration("10", "222");  // the newer owner of 222
  // Holds a repeat, an empty text, an unknown code and an unregistered barcode; none of them may
  // show up in the answer.
  auto r = catalog_import_lookup(*db_, Json::array({"10", "10", "", "nope"}), Json::array({"222", "999"}));
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& a = *r;
  EXPECT_EQ(a["barcodes"].dump(), R"({"222":"10"})");
  ASSERT_TRUE(a["products"].contains("10"));
  EXPECT_FALSE(a["products"].contains("X1"));  // 222's owner is the newest row's
  // The card's column says B9, but registrations win over it.
  EXPECT_EQ(a["products"]["10"]["barcode_list"].dump(), R"(["111","222"])");
  EXPECT_EQ(a["products"]["10"]["gtin_list"].dump(), R"(["06221"])");
  EXPECT_EQ(a["max_code"], 2000);

  // A card without registrations lists the codes of its own columns.
  card("20", "d", "A1, A2", "");
  auto own = catalog_import_lookup(*db_, Json::array({"20"}), nullptr);
  EXPECT_EQ((*own)["products"]["20"]["barcode_list"].dump(), R"(["A1","A2"])");
  EXPECT_EQ((*own)["products"]["20"]["gtin_list"].dump(), "[]");
}

TEST_F(CatalogImport, LookupOfAnEmptyCatalogue) {
  // A string and an object in place of arrays act as empty lists. Comparing the dump also fixes
  // the order of the keys.
  auto r = catalog_import_lookup(*db_, "10", Json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"success":true,"products":{},"barcodes":{},"max_code":null})");
}

TEST_F(CatalogImport, NewCardsTakeFreeCodesAfterTheLargest) {
  card("10001");
  card("10003");
  // The largest code is 10003, so the codeless items take 10004, 10005 and, for the bare number 3,
  // 10006. The item in between names 10005 without mapped fields, so it counts as an update but
  // leaves the name alone.
  Json answer = commit(Json::array({Json{{"name_ar", "بنادول"}}, Json{{"name_en", "Brufen"}, {"name_ar", "بروفين"}},
                                    Json{{"code", "10005"}, {"name", "given"}}, Json(3)}));
  // The third item names the code the second was just given: it is that card, updated.
  EXPECT_EQ(answer.dump(), R"({"success":true,"updated_count":1,"new_count":3,"barcodes_registered_count":0,)"
                           R"("skipped_existing_count":0})");
  EXPECT_EQ(one("SELECT name FROM products WHERE code = '10004'")["name"], "بنادول");
  EXPECT_EQ(one("SELECT name FROM products WHERE code = '10005'")["name"], "Brufen");  // English before Arabic
  EXPECT_EQ(one("SELECT name FROM products WHERE code = '10006'")["name"], "صنف 10006");
  // Three inserts and one update, with a change each.
  EXPECT_EQ(count("SELECT COUNT(*) FROM catalog_changes"), 4);
}

TEST_F(CatalogImport, CodesStartAfterTenThousand) {
  card("17");
  // The largest code, 17, lies below the floor of 10000, so numbering starts at 10001.
  commit(Json::array({Json{{"name", "n"}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM products WHERE code = '10001'"), 1);
}

TEST_F(CatalogImport, BarcodesAreMergedOrReplaced) {
  card("P1", "old", "A, B");
  registration("P1", "A");
  registration("P1", "B");
  registration("P1", "G1", "gtin");
  // gtin is mapped but the item has no gtin_list, so G1 must survive both the merge and the
  // replacement.
  const Json item{{"code", "P1"}, {"barcode_list", {"B", "C"}}, {"mapped_fields", {"code", "barcode", "gtin"}}};
  Json merged = commit(Json::array({item}));
  EXPECT_EQ(merged["updated_count"], 1);
  EXPECT_EQ(merged["barcodes_registered_count"], 2);  // B ignored as a duplicate still counts
  EXPECT_EQ(one("SELECT barcode FROM products WHERE code = 'P1'")["barcode"], "A, B, C");
  // B keeps its old place because its second registration adds no row.
  EXPECT_EQ(registrations("P1"), (std::vector<std::string>{"barcode:A", "barcode:B", "gtin:G1", "barcode:C"}));

  // Replacing: the plain barcodes go, the GTINs (none in the item) stay.
  commit(Json::array({Json{{"code", "P1"}, {"barcode_list", {"Z"}}, {"mapped_fields", {"barcode", "gtin"}}}}), true);
  EXPECT_EQ(one("SELECT barcode FROM products WHERE code = 'P1'")["barcode"], "Z");
  EXPECT_EQ(registrations("P1"), (std::vector<std::string>{"gtin:G1", "barcode:Z"}));

  // Not mapped: nothing changes, yet the card counts as updated with a change row.
  const int64_t changes = count("SELECT COUNT(*) FROM catalog_changes");
  // Replacement is on, yet Q is ignored: the mapping decides, not the presence of the list.
  Json none = commit(Json::array({Json{{"code", "P1"}, {"barcode_list", {"Q"}}}}), true);
  EXPECT_EQ(none["updated_count"], 1);
  EXPECT_EQ(registrations("P1"), (std::vector<std::string>{"gtin:G1", "barcode:Z"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM catalog_changes"), changes + 1);
}

TEST_F(CatalogImport, UpdatesOnlyTheMappedColumns) {
  card("P1", "old");
  ASSERT_TRUE(sql_execute(*db_, "UPDATE products SET name_ar = 'قديم', cost_price = 5, unit_price = 5, company = 'C' WHERE code = 'P1'").ok());
  // Only mapped_fields opens a column for writing, so the company sent here must not arrive.
  commit(Json::array({Json{{"code", "P1"}, {"name_ar", ""}, {"name", "جديد"}, {"company", "New"},
                           {"mapped_fields", {"name_ar", "cost_price"}}}}));
  Json row = one("SELECT name, name_ar, cost_price, unit_price, company FROM products WHERE code = 'P1'");
  EXPECT_EQ(row["name_ar"], "قديم");  // an empty name_ar changes nothing
  EXPECT_EQ(row["name"], "جديد");     // name follows when a name is mapped
  EXPECT_EQ(row["cost_price"], 0);    // cost mapped without unit_price: both 0
  EXPECT_EQ(row["unit_price"], 0);
  EXPECT_EQ(row["company"], "C");  // not mapped
}

TEST_F(CatalogImport, OnlyNewSkipsExistingCodesAndNames) {
  card("P1", "بنادول");
  // The first item falls to its code and the second to its name, which matches once trimmed. The
  // fourth has a taken name but brings a new code, so it stays: two skipped, two new, three cards
  // in all.
  Json answer = commit(Json::array({Json{{"code", "P1"}, {"name", "x"}}, Json{{"name_ar", " بنادول "}},
                                    Json{{"name", "fresh"}}, Json{{"code", "N1"}, {"name", "بنادول"}}}),
                       false, true);
  EXPECT_EQ(answer["skipped_existing_count"], 2);
  EXPECT_EQ(answer["new_count"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM products"), 3);
}

TEST_F(CatalogImport, ARepeatedNewCodeFailsTheChunk) {
  // Neither item is known when the chunk starts, so both go to the insert and the second fails
  // there.
  auto r = catalog_import_commit(*db_, Json::array({Json{{"code", "N1"}}, Json{{"code", "N1"}}}), false, false);
  EXPECT_FALSE(r.ok());
}

TEST_F(CatalogImport, ReplacementOfExistingCodesIsFound) {
  card("P1");
  // The three cases differ in one condition each: an existing card with a mapped list, the same
  // item under a code without a card, and an existing card whose list is not mapped.
  const Json replacing = Json::array({Json{{"code", "P1"}, {"gtin_list", {"G"}}, {"mapped_fields", {"gtin"}}}});
  const Json fresh = Json::array({Json{{"code", "N9"}, {"gtin_list", {"G"}}, {"mapped_fields", {"gtin"}}}});
  const Json unmapped = Json::array({Json{{"code", "P1"}, {"gtin_list", {"G"}}}});
  EXPECT_TRUE(*import_replaces_existing_codes(*db_, replacing));
  EXPECT_FALSE(*import_replaces_existing_codes(*db_, fresh));
  EXPECT_FALSE(*import_replaces_existing_codes(*db_, unmapped));
}

// The import indexes each card once, after its last row; the search rows must
// still be those a full re-index writes from the stored cards.
TEST_F(CatalogImport, SearchRowsFollowTheImportedCards) {
  card("P1", "old", "A");
  registration("P1", "A");
  card("P2", "prices only");
  // One item for each path to the search rows: a new card with both kinds of codes, a codeless
  // one, an update that merges a barcode, and an update without codes.
  commit(Json::array({
      Json{{"code", "N1"}, {"name_ar", "جديد"}, {"barcode_list", {"B1", "B2"}}, {"gtin_list", {"G1"}}},
      Json{{"name_en", "Codeless"}, {"barcode_list", {"B3"}}},
      Json{{"code", "P1"}, {"name_ar", "محدث"}, {"barcode_list", {"C"}}, {"mapped_fields", {"name_ar", "barcode"}}},
      Json{{"code", "P2"}, {"selling_price", 9}, {"mapped_fields", {"selling_price"}}},
  }));
  // Adds the replacing path, where registrations are deleted before the card is updated.
  commit(Json::array({Json{{"code", "P1"}, {"gtin_list", {"G9"}}, {"mapped_fields", {"gtin"}}}}), true);
  const std::vector<JsonRow> imported = *sql_query_rows(*db_, "SELECT rowid AS id, txt FROM product_search ORDER BY rowid");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE k = 'search_hold'"), 0);  // no card left held
  // N1, the codeless card, P1 and P2, one search row each.
  ASSERT_EQ(imported.size(), 4u);
  // Emptying the table makes the schema's own statement index the cards from what is stored, which
  // gives the rows to compare with.
  ASSERT_TRUE(db_->exec("DELETE FROM product_search;").ok());
  ASSERT_TRUE(db_->exec(schema::INDEX_UNSEARCHED_PRODUCTS).ok());
  const std::vector<JsonRow> rebuilt = *sql_query_rows(*db_, "SELECT rowid AS id, txt FROM product_search ORDER BY rowid");
  EXPECT_EQ(Json(imported).dump(), Json(rebuilt).dump());
  // Equality alone would also hold if both sides lacked the codes, so a second barcode and the
  // replaced GTIN are looked for by name.
  EXPECT_NE(Json(imported).dump().find("B2"), std::string::npos);
  EXPECT_NE(Json(imported).dump().find("G9"), std::string::npos);
}

TEST_F(CatalogImport, FinishWritesTheAuditRow) {
  // Updates and additions together are logged as an update, and the empty file name gets its
  // default.
  ASSERT_TRUE(catalog_import_finish(*db_, "", 3, 2, true).ok());
  Json row = one("SELECT entity_type, entity_id, action, old_values, new_values, details, user_name FROM audit_logs");
  EXPECT_EQ(row["entity_id"], "catalog.xlsx");
  EXPECT_EQ(row["action"], "excel_update");
  EXPECT_EQ(row["old_values"], "");
  EXPECT_EQ(row["new_values"], R"({"updated_count":3,"new_count":2,"replace_barcodes":true})");
  EXPECT_EQ(row["details"], "تحديث 3 صنف وإضافة 2 صنف جديد عبر Excel (وضع الباركود: استبدال)");
  // With no updates the action changes to "excel_import", and the details end with the word for
  // merging.
  ASSERT_TRUE(catalog_import_finish(*db_, "f.xlsx", 0, 1, false).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'excel_import' AND details LIKE '%تراكمي)'"), 1);
}

}  // namespace
}  // namespace kestov
