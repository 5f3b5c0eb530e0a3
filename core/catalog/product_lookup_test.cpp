#include "core/catalog/product_lookup.h"

#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/db/test_support.h"

namespace kestov {
namespace {

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = open_db(tmp_.file("kestov.db"));
    ASSERT_TRUE(r.ok()) << r.error();
    db_ = std::move(*r);
  }
  // A card straight into the table (no save rules): its id.
  int64_t card(const std::string& code, const std::string& gtin = "", const std::string& barcode = "",
               const std::string& name = "card") {
    auto id = sql_execute(*db_, "INSERT INTO products (code, gtin, barcode, name) VALUES (?, ?, ?, ?)",
                          {code, gtin, barcode, name});
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : 0;
  }
  void row(const std::string& code, const std::string& barcode, const std::string& type = "barcode") {
    ASSERT_TRUE(sql_execute(*db_, "INSERT INTO product_barcodes (product_code, barcode, barcode_type) VALUES (?, ?, ?)",
                            {code, barcode, type})
                    .ok());
  }
  // The code of the card found for a scan, "" for none.
  std::string scan(const std::string& text) {
    auto found = find_product_by_scan(*db_, text);
    EXPECT_TRUE(found.ok()) << found.error();
    if (!found.ok() || !found->has_value()) return "";
    return (**found)["code"].get<std::string>();
  }
  testing_support::TempDir tmp_;
  std::unique_ptr<Db> db_;
};

TEST_F(Lookup, ScanFindsNothingInTextsWithoutLettersOrDigits) {
  card("X");
  for (const char* text : {"", "   ", "--/--", "بنادول"}) EXPECT_EQ(scan(text), "") << text;
}

TEST_F(Lookup, BarcodeRowWinsOverACardWhoseCodeIsTheDigits) {
  card("6221234567890");
  card("P1");
  row("P1", "06221234567890");  // the 13 digits with a leading 0
  EXPECT_EQ(scan("6221234567890"), "P1");
}

TEST_F(Lookup, FourteenDigitsStartingWithZeroAlsoTryTheThirteen) {
  card("P2");
  row("P2", "6221234567890");
  EXPECT_EQ(scan("06221234567890"), "P2");
}

TEST_F(Lookup, StoredElementStringIsFoundByItsGtinBeforeAnyCode) {
  card("06221234567890");  // a card whose code is the GTIN
  card("P3");
  row("P3", "010622123456789017291231");  // a whole element string kept as a barcode
  EXPECT_EQ(scan("(01)06221234567890(17)261231"), "P3");
}

TEST_F(Lookup, EarlierCandidateWinsAndCodeWinsOverCardFields) {
  card("6221234567890");
  card("06221234567890");  // newer, but the GTIN form is a later candidate
  EXPECT_EQ(scan("6221234567890"), "6221234567890");
  card("N1", "", "ABC7");  // newer card whose barcode field holds the code
  card("ABC7");
  card("N2", "", "XABC7X");
  EXPECT_EQ(scan("ABC7"), "ABC7");
}

TEST_F(Lookup, CardFieldsAreTheLastResort) {
  card("P4", "06221234567899, 111", "");
  EXPECT_EQ(scan("6221234567899"), "P4");
  card("P5", "", "zz-998877-zz");
  EXPECT_EQ(scan("998877"), "P5");
}

// Cards that hold their GTIN only in their own fields, as older databases and
// direct table writes leave them: a scan of the GTIN finds them.
TEST_F(Lookup, CardKnownOnlyByItsOwnGtinFieldIsFound) {
  struct Case {
    const char* gtin;
    const char* barcode;
    const char* scanned;
  };
  const Case cases[] = {
      {"06221234567890", "", "06221234567890"},
      {"06221234567890", "", "(01)06221234567890(17)261231"},
      {"111, 06221234567890", "", "06221234567890"},
      {"", "06221234567890", "06221234567890"},
      {"", "x;06221234567890;y", "0106221234567890"},
      {"06221234567890", "", "6221234567890"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string code = "G" + std::to_string(n++);
    card(code, c.gtin, c.barcode);
    EXPECT_EQ(scan(c.scanned), code) << c.gtin << " / " << c.barcode << " scanned as " << c.scanned;
    ASSERT_TRUE(sql_execute(*db_, "DELETE FROM products").ok());
  }
}

// Where several cards hold the GTIN, the one that wins is the newest card of
// the earliest try, however the GTIN is held.
TEST_F(Lookup, WinnerAmongCardsHoldingTheGtinIsUnchanged) {
  card("ROW");
  card("EXACT", "06221234567890");
  card("LISTED", "06221234567890;06229999999999");  // newer, the GTIN inside a list
  EXPECT_EQ(scan("06221234567890"), "LISTED");
  card("EXACT2", "", "06221234567890");  // newer still, in the barcode field
  EXPECT_EQ(scan("06221234567890"), "EXACT2");
  // The oldest card, by a long barcode row holding the GTIN, wins over every card field.
  row("ROW", "010622123456789017291231");
  EXPECT_EQ(scan("06221234567890"), "ROW");
  card("CODE", "", "");  // a card whose barcode row is the GTIN itself wins over all
  row("CODE", "06221234567890");
  EXPECT_EQ(scan("06221234567890"), "CODE");
  // A card whose field holds the GTIN but not the full-text index: it is not a
  // match of the card fields, as before.
  card("HIDDEN", "06227777777777");
  ASSERT_TRUE(sql_execute(*db_, "DELETE FROM product_search WHERE rowid = (SELECT id FROM products WHERE code = 'HIDDEN')").ok());
  EXPECT_EQ(scan("06227777777777"), "");
}

TEST_F(Lookup, NewestCardWinsASharedBarcode) {
  card("OLD");
  card("NEW");
  row("OLD", "5550001");
  row("NEW", "5550001");
  EXPECT_EQ(scan("5550001"), "NEW");
}

TEST_F(Lookup, ScanAnswersTheWholeCard) {
  card("P6", "06221234567891");
  row("P6", "06221234567891", "gtin");
  row("P6", "B-1");
  auto found = find_product_by_scan(*db_, "6221234567891");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((**found)["gtin_list"], Json::parse(R"(["06221234567891"])"));
  EXPECT_EQ((**found)["barcode_list"], Json::parse(R"(["B-1"])"));
}

TEST_F(Lookup, ProductByCodeCleansLikeACell) {
  card("A1");
  card("123");
  card("A 1");
  struct Case {
    const char* given;
    const char* found;  // "" for none
  };
  const Case cases[] = {
      {"", ""}, {"   ", ""}, {"NULL", ""}, {"none", ""}, {" A1 ", "A1"}, {"123.0", "123"}, {"a1", ""}, {"A 1", "A 1"},
  };
  for (const auto& c : cases) {
    auto got = product_by_code(*db_, c.given);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->has_value() ? (**got)["code"].get<std::string>() : "", c.found) << c.given;
  }
}

TEST_F(Lookup, CardKeysAreTheColumnsThenTheLists) {
  card("K1");
  auto got = product_by_code(*db_, "K1");
  ASSERT_TRUE(got.ok() && got->has_value());
  const Json& p = **got;
  ASSERT_EQ(p.size(), 24u);
  auto it = p.begin();
  EXPECT_EQ(it.key(), "id");
  std::advance(it, 21);
  EXPECT_EQ(it.key(), "wholesale_price");
  EXPECT_EQ((++it).key(), "gtin_list");
  EXPECT_EQ((++it).key(), "barcode_list");
  EXPECT_EQ(p["gtin_list"], Json::array());
  EXPECT_EQ(p["barcode_list"], Json::array());
}

struct AttachCase {
  const char* what;
  Json product;
  std::vector<Json> rows;
  std::string gtins;
  std::string barcodes;
};

TEST_F(Lookup, AttachTakesRowsFirstThenTheCardsOwnFields) {
  auto r = [](const char* barcode, const char* type) { return Json{{"barcode", barcode}, {"barcode_type", type}}; };
  const AttachCase cases[] = {
      {"nothing at all", Json{{"code", "A"}, {"gtin", ""}, {"barcode", ""}}, {}, "[]", "[]"},
      {"GTIN row, then the field's codes", Json{{"code", "A"}, {"gtin", "111;222"}}, {r("G", "gtin")},
       R"(["G","111","222"])", "[]"},
      {"a field code equal to the row is listed once", Json{{"code", "A"}, {"gtin", "G;222"}}, {r("G", "gtin")},
       R"(["G","222"])", "[]"},
      {"a GTIN row also in the barcode field stays a GTIN only", Json{{"code", "A"}, {"barcode", "G, 9"}},
       {r("G", "gtin")}, R"(["G"])", R"(["9"])"},
      {"type differing in case is a barcode", Json{{"code", "A"}}, {r("X", "GTIN"), r("X", "barcode")}, "[]",
       R"(["X"])"},
      {"a barcode row that is also a GTIN field stays a barcode", Json{{"code", "A"}, {"gtin", "B1"}},
       {r("B1", "barcode")}, R"(["B1"])", R"(["B1"])"},
      {"repeated rows once, row order kept", Json{{"code", "A"}}, {r("2", "x"), r("1", ""), r("2", "barcode")}, "[]",
       R"(["2","1"])"},
  };
  for (const auto& c : cases) {
    Json p = c.product;
    ASSERT_TRUE(attach_product_barcodes(*db_, p, std::span<const Json>(c.rows)).ok());
    EXPECT_EQ(p["gtin_list"].dump(), c.gtins) << c.what;
    EXPECT_EQ(p["barcode_list"].dump(), c.barcodes) << c.what;
  }
}

TEST_F(Lookup, BarcodesForProductsFillsEachCardOnce) {
  card("A");
  card("B");
  row("A", "1");
  row("B", "2", "gtin");
  row("A", "3", "gtin");
  std::vector<Json> items{Json{{"code", "A"}}, Json{{"code", ""}, {"name", "no code"}}, Json{{"code", "B"}},
                          Json{{"code", "A"}}, Json{{"code", "Z"}}};
  ASSERT_TRUE(barcodes_for_products(*db_, items).ok());
  EXPECT_EQ(items[0].dump(), R"({"code":"A","gtin_list":["3"],"barcode_list":["1"]})");
  EXPECT_EQ(items[1].dump(), R"({"code":"","name":"no code"})");
  EXPECT_EQ(items[2].dump(), R"({"code":"B","gtin_list":["2"],"barcode_list":[]})");
  EXPECT_EQ(items[3], items[0]);
  EXPECT_EQ(items[4].dump(), R"({"code":"Z","gtin_list":[],"barcode_list":[]})");
}

}  // namespace
}  // namespace kestov
