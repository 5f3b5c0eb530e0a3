// Saving product cards through the real server: defaults, prices, units,
// barcode and GTIN lists, updates, and the change, audit and event rows.
#include <algorithm>

#include "tests/support/catalog_host.h"

namespace kestov {
namespace {

using testing_support::CatalogHost;

// Posts card bodies to the server and checks what they turn into: the products row, the ordered
// barcode rows, the search text and the change, audit and event rows. A table of bodies covers
// defaults, names, prices, units and code lists; the other tests follow one card through creation,
// update and search. Tests go in through save and look at the result by SQL or through the
// catalogue's own GET routes. A save replaces the whole card, so a field left out of the body
// falls back to its default and does not keep its old value.
class CardSave : public CatalogHost {
 protected:
  // Gives the row as an object keyed by column name, or a null Json when no card has the code,
  // which callers can tell apart with is_object.
  Json card_row(const std::string& code) {
    auto r = rows("SELECT * FROM products WHERE code = ?", {code});
    return r.empty() ? Json() : r.front();
  }
  // [[barcode, type], ...] of the card, in insertion order.
  Json barcode_rows(const std::string& code) {
    Json out = Json::array();
    for (auto& r : rows("SELECT barcode, barcode_type FROM product_barcodes WHERE product_code = ? ORDER BY id", {code}))
      out.push_back(Json::array({r["barcode"], r["barcode_type"]}));
    return out;
  }
};

// One body and what it must leave in the tables. The body has to carry a code, because the loop
// reads it back to find the card.
struct SaveCase {
  const char* what;
  Json body;
  // Columns not listed here are not checked for that case.
  Json columns;   // the stored columns that must hold these values
  // Compared in full and in order, so an empty array means that the card must have no barcode
  // rows. GTIN rows come before barcode rows.
  Json barcodes;  // [[barcode, type], ...]
};

TEST_F(CardSave, BodiesBecomeCards) {
  // S14 shows the order of the sources: the primary " P-9 " is cleaned to P9, "E1|E2" is split in
  // two, then the list adds only L1, as its E2 is a repeat. Repeats are judged within one type
  // only: in S18 the same digits give a gtin row and a barcode row. In S17 the element string is
  // stored without its brackets as a barcode, and the 14 digits after (01) become a GTIN as well.
  const SaveCase cases[] = {
      {"only an Arabic name: defaults everywhere",
       Json{{"code", "S1"}, {"name_ar", " بنادول "}},
       Json{{"name", "بنادول"}, {"name_ar", "بنادول"}, {"name_en", ""}, {"unit", "علبة"}, {"selling_price", 0.0},
            {"unit_price", 0.0}, {"cost_price", 0.0}, {"gtin", ""}, {"barcode", ""}},
       Json::array()},
      {"both names: the English one is shown", Json{{"code", "S2"}, {"name_ar", "بنادول"}, {"name_en", "Panadol"}},
       Json{{"name", "Panadol"}, {"normalized_name_en", "panadol"}, {"normalized_name_ar", "بنادول"},
            {"normalized_name", "بنادول"}},
       Json::array()},
      {"no name at all: named after its code", Json{{"code", "S3"}, {"name", "  "}},
       Json{{"name", "صنف S3"}, {"normalized_name_en", "s3"}}, Json::array()},
      {"the name key counts only without both names", Json{{"code", "S4"}, {"name", " Display "}},
       Json{{"name", "Display"}, {"normalized_name_en", "display"}}, Json::array()},
      {"unit price 0 falls back to the cost price", Json{{"code", "S5"}, {"unit_price", 0}, {"cost_price", 5}},
       Json{{"unit_price", 5.0}, {"cost_price", 5.0}}, Json::array()},
      {"a unit price wins over the cost price", Json{{"code", "S6"}, {"unit_price", "7"}, {"cost_price", 5}},
       Json{{"unit_price", 7.0}, {"cost_price", 7.0}}, Json::array()},
      {"prices as texts and fractions", Json{{"code", "S7"}, {"selling_price", "12.5"}, {"tax_rate", 0.14},
                                             {"wholesale_price", "x"}},
       Json{{"selling_price", 12.5}, {"tax_rate", 0.14}, {"wholesale_price", 0.0}}, Json::array()},
      {"an empty unit is the box", Json{{"code", "S8"}, {"unit", ""}}, Json{{"unit", "علبة"}}, Json::array()},
      {"a unit of 0 is the box", Json{{"code", "S9"}, {"unit", 0}}, Json{{"unit", "علبة"}}, Json::array()},
      {"a unit of spaces is kept, trimmed to nothing", Json{{"code", "S10"}, {"unit", "   "}}, Json{{"unit", ""}},
       Json::array()},
      {"barcodes equal once trimmed are one", Json{{"code", "S11"}, {"barcode_list", {" 123 ", "123"}}},
       Json{{"barcode", "123"}}, Json::parse(R"([["123","barcode"]])")},
      {"a barcode list makes the barcode key ignored", Json{{"code", "S12"}, {"barcode_list", {"A1"}}, {"barcode", "B2"}},
       Json{{"barcode", "A1"}}, Json::parse(R"([["A1","barcode"]])")},
      {"an empty barcode list lets the barcode key in", Json{{"code", "S13"}, {"barcode_list", Json::array()},
                                                            {"barcode", "B2; B3"}},
       Json{{"barcode", "B2, B3"}}, Json::parse(R"([["B2","barcode"],["B3","barcode"]])")},
      {"primary and extra barcodes come first", Json{{"code", "S14"}, {"primary_barcode", " P-9 "},
                                                     {"extra_barcodes", "E1|E2"}, {"barcode_list", {"E2", "L1"}}},
       Json{{"barcode", "P9, E1, E2, L1"}},
       Json::parse(R"([["P9","barcode"],["E1","barcode"],["E2","barcode"],["L1","barcode"]])")},
      {"a 13-digit GTIN is stored with 14 digits", Json{{"code", "S15"}, {"gtin_list", {"6221234567890"}}},
       Json{{"gtin", "06221234567890"}}, Json::parse(R"([["06221234567890","gtin"]])")},
      {"a GTIN that is no GTIN is kept cleaned", Json{{"code", "S16"}, {"gtin", "ab-12"}}, Json{{"gtin", "ab12"}},
       Json::parse(R"([["ab12","gtin"]])")},
      {"a GS1 element string as a barcode also gives its GTIN",
       Json{{"code", "S17"}, {"barcode", "(01)06221234567890(17)261231(10)AB1"}},
       Json{{"barcode", "01062212345678901726123110AB1"}, {"gtin", "06221234567890"}},
       Json::parse(R"([["06221234567890","gtin"],["01062212345678901726123110AB1","barcode"]])")},
      {"the same digits in both lists give two rows",
       Json{{"code", "S18"}, {"gtin_list", {"06221234567891"}}, {"barcode_list", {"06221234567891"}}},
       Json{{"gtin", "06221234567891"}, {"barcode", "06221234567891"}},
       Json::parse(R"([["06221234567891","gtin"],["06221234567891","barcode"]])")},
  };
  // The cases share one database, so each needs a code of its own; a reused code would turn a
  // creation into an update.
  for (const auto& c : cases) {
    Json answer = save(c.body);
    const std::string code = c.body["code"];
    EXPECT_EQ(answer.dump(), R"({"success":true,"code":")" + code + R"(","message":"تم حفظ بطاقة الصنف بنجاح"})")
        << c.what;
    Json row = card_row(code);
    // Stops here if the card is missing; indexing a null Json would only report each expected
    // column as null.
    ASSERT_TRUE(row.is_object()) << c.what;
    // Numbers compare by value, so 5 and 5.0 are equal here. A column name that does not exist
    // yields null and fails.
    for (auto& [column, value] : c.columns.items()) EXPECT_EQ(row[column], value) << c.what << ": " << column;
    EXPECT_EQ(barcode_rows(code), c.barcodes) << c.what;
  }
}

TEST_F(CardSave, NewCardWithoutCodeTakesTheNextFreeCodeAndIsAnnounced) {
  // In an empty catalogue the first code given out is 10001. The user_name in the body is not
  // believed: the audit row below carries the server's own user.
  Json answer = save(Json{{"name_ar", "فيتامين"}, {"user_name", "someone"}});
  EXPECT_EQ(answer["code"], "10001");
  EXPECT_EQ(card_row("10001")["name"], "فيتامين");
  auto audit = rows("SELECT entity_type, entity_id, action, old_values, new_values, details, user_name FROM audit_logs");
  ASSERT_EQ(audit.size(), 1u);
  // new_values is JSON kept as text, hence the escaped quotes. It shows the card after defaults
  // were applied, such as the unit, and the order of its keys is part of the check.
  EXPECT_EQ(audit[0].dump(),
            R"({"entity_type":"product","entity_id":"10001","action":"create","old_values":"","new_values":)"
            R"("{\"code\":\"10001\",\"name_ar\":\"فيتامين\",\"name_en\":\"\",\"scientific_name\":\"\",)"
            R"(\"company\":\"\",\"category\":\"\",\"selling_price\":0,\"wholesale_price\":0,\"unit_price\":0,)"
            R"(\"tax_rate\":0,\"unit\":\"علبة\",\"barcode_list\":[],\"gtin_list\":[]}",)"
            R"("details":"إنشاء بطاقة صنف جديدة","user_name":"المسؤول"})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM catalog_changes WHERE code = '10001'"), 1);
  auto events = rows("SELECT type, payload FROM sync_events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "catalog_updated");
  // Only the code is compared, since the wrapper adds keys of its own to an event's payload.
  EXPECT_EQ(Json::parse(events[0]["payload"].get<std::string>())["code"], "10001");
  // Even an empty body makes a card, and it takes the code after 10001.
  EXPECT_EQ(save(Json::object())["code"], "10002");
}

TEST_F(CardSave, UpdateKeepsIdentityAndClearsWhatTheBodyLeavesOut) {
  save(Json{{"code", "U1"}, {"name_en", "Brufen"}, {"scientific_name", "Ibuprofen"}, {"selling_price", 30},
            {"gtin_list", {"06221234567892"}}, {"barcode_list", {"X1"}}});
  // The stored times have whole seconds, so two saves within one second could look alike. Moving
  // both dates to 2020 makes a fresh updated_at and an untouched created_at easy to tell.
  on_writer([](Db& db) {
    ASSERT_TRUE(db.exec("UPDATE products SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'").ok());
  });
  Json before = card_row("U1");
  // The spaces are trimmed from the code, so this updates U1 and does not create a second card.
  save(Json{{"code", " U1 "}, {"name_en", "Brufen 400"}});
  Json after = card_row("U1");
  // The row is updated in place. The search index is joined to products by this id, so a changed
  // id would part a card from its indexed text.
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["created_at"], "2020-01-01 00:00:00");
  EXPECT_NE(after["updated_at"], "2020-01-01 00:00:00");
  EXPECT_EQ(after["name"], "Brufen 400");
  // This and the checks below cover fields the second body lacks: the name it had, the price of 30
  // and both code lists are gone, so a client must send the complete card.
  EXPECT_EQ(after["scientific_name"], "");
  EXPECT_EQ(after["selling_price"], 0.0);
  EXPECT_EQ(after["gtin"], "");
  EXPECT_EQ(after["barcode"], "");
  EXPECT_EQ(barcode_rows("U1"), Json::array());

  auto audit = rows("SELECT action, old_values, details FROM audit_logs ORDER BY id");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1]["action"], "update");
  EXPECT_EQ(audit[1]["details"], "تعديل بطاقة الصنف");
  // The card as it stood just before the update, including the 2020 date set by SQL and the code
  // lists that the save then removed.
  Json old = Json::parse(audit[1]["old_values"].get<std::string>());
  EXPECT_EQ(old["name"], "Brufen");
  EXPECT_EQ(old["created_at"], "2020-01-01 00:00:00");
  EXPECT_EQ(old["gtin_list"], Json::parse(R"(["06221234567892"])"));
  EXPECT_EQ(old["barcode_list"], Json::parse(R"(["X1"])"));
  // One row for each save; the direct SQL update of the dates added none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM catalog_changes WHERE code = 'U1'"), 2);
}

TEST_F(CardSave, ALongListKeepsItsOrderAndEachCodeOnce) {
  // Past a handful of codes the lists check repeats with a hash set, and the
  // rows are written by one statement: neither may change the order or let a repeat in.
  auto codes = [](int from, int to) {
    Json out = Json::array();
    // 37 and 100 share no factor, so any i below 100 gives a different code: 0 gives 61000, 1
    // gives 61037, 2 gives 61074 and 3 gives 61011, out of numeric order.
    for (int i = from; i < to; ++i) out.push_back("6" + std::to_string(1000 + (i * 37) % 100));  // unsorted
    return out;
  };
  Json sent = codes(0, 60);
  // With these 20 and the one below, 81 entries are sent for 60 different codes. The first place
  // of a code is the one that counts.
  for (const auto& c : codes(10, 30)) sent.push_back(c);    // repeats, dropped
  sent.push_back(" 61037 ");                              // equal once cleaned
  Json expected_rows = Json::array(), expected_list = Json::array();
  std::string expected_column;
  for (const auto& c : codes(0, 60)) {
    expected_rows.push_back(Json::array({c, "barcode"}));
    expected_list.push_back(c);
    // The barcode column holds the same codes in the same order, joined by a comma and a space.
    expected_column += (expected_column.empty() ? "" : ", ") + c.get<std::string>();
  }
  for (int round = 0; round < 2; ++round) {  // a new card, then the same list saved over it
    save(Json{{"code", "L1"}, {"barcode_list", sent}});
    EXPECT_EQ(barcode_rows("L1"), expected_rows) << round;
    EXPECT_EQ(card_row("L1")["barcode"], expected_column) << round;
    // The card's list comes in the engine's order of the rows: compared as sorted lists.
    auto listed = host_.get("/api/catalog/product?code=L1").json()["product"]["barcode_list"].get<std::vector<std::string>>();
    auto wanted = expected_list.get<std::vector<std::string>>();
    std::sort(listed.begin(), listed.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(listed, wanted) << round;
  }
  // Saved again with part of the list moved to the front: the rows follow the new order.
  Json reordered = codes(40, 60);
  // The same 60 codes as before, only in another order. Finding the set of codes unchanged is
  // therefore no reason to leave the rows alone: barcode_rows reads them by id, so the ids must
  // follow the new list.
  for (const auto& c : codes(0, 40)) reordered.push_back(c);
  save(Json{{"code", "L1"}, {"barcode_list", reordered}});
  Json reordered_rows = Json::array();
  for (const auto& c : reordered) reordered_rows.push_back(Json::array({c, "barcode"}));
  EXPECT_EQ(barcode_rows("L1"), reordered_rows);
}

TEST_F(CardSave, SavedCardIsFoundByItsNewNameAndBarcodes) {
  save(Json{{"code", "F1"}, {"name_en", "Cataflam"}, {"barcode_list", {"5550001"}}});
  auto found = host_.get("/api/catalog/products?query=cataf").json();
  ASSERT_EQ(found["items"].size(), 1u);
  EXPECT_EQ(found["items"][0]["barcode_list"], Json::parse(R"(["5550001"])"));
  // Overwrites the name and the barcode under the same code. The searches below must miss the old
  // values as well as find the new ones, which fails if old search text stays behind.
  save(Json{{"code", "F1"}, {"name_en", "Voltaren"}, {"barcode_list", {"5550002"}}});
  EXPECT_EQ(host_.get("/api/catalog/products?query=cataf").json()["items"].size(), 0u);
  EXPECT_EQ(host_.get("/api/catalog/products?query=voltar").json()["items"].size(), 1u);
  EXPECT_EQ(host_.get("/api/catalog/products?query=5550001").json()["items"].size(), 0u);
  EXPECT_EQ(host_.get("/api/catalog/products?query=5550002").json()["items"].size(), 1u);
}

TEST_F(CardSave, ACardIsIndexedOnceWithAllItsBarcodes) {
  Json many = Json::array();
  // Gives 77100000 to 77100299; the first two and the last are looked for in the indexed text.
  for (int i = 0; i < 300; ++i) many.push_back("77" + std::to_string(100000 + i));
  for (const char* name : {"Augmentin", "Augmentin Duo"}) {  // a new card, then an update of it
    save(Json{{"code", "M1"}, {"name_en", name}, {"barcode_list", many}, {"gtin_list", {"06221234567892"}}});
    // The index row is tied to its card by rowid = products.id. The query runs anew at each call,
    // so the text can be compared before and after reindexing.
    auto indexed = [&] { return rows("SELECT s.txt FROM product_search s JOIN products p ON p.id = s.rowid WHERE p.code = 'M1'"); };
    const auto saved = indexed();
    // One row for the card, not one per barcode.
    ASSERT_EQ(saved.size(), 1u) << name;
    // The row the triggers write when they index the card as it now stands.
    on_writer([](Db& db) { ASSERT_TRUE(sql_execute(db, "UPDATE products SET code = code WHERE code = 'M1'").ok()); });
    // The text a save leaves must equal what the triggers build by themselves, or a later plain
    // update would change what a search finds.
    EXPECT_EQ(indexed(), saved) << name;
    const std::string txt = saved[0]["txt"].get<std::string>();
    // The GTIN comes first, then the barcodes in list order.
    EXPECT_NE(txt.find(" | 06221234567892 77100000 77100001 "), std::string::npos) << name;
    // The last of 300 barcodes closes the text, so the list was not cut short.
    EXPECT_TRUE(txt.ends_with(" 77100299")) << name;
  }
  EXPECT_EQ(host_.get("/api/catalog/products?query=77100299").json()["items"].size(), 1u);
  // No search_hold key may be left in meta once the saves are done.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meta WHERE k = 'search_hold'"), 0);
}

}  // namespace
}  // namespace kestov
