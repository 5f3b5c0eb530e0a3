/*
 * Fills a new database in each test, runs the snapshot writers on it and parses their text back.
 * The rows form is held against the row mapper's own reading of the table; it then serves as the
 * expected result for the column form, which rows_of_columns turns back into rows. The other
 * checks fix which shape a column takes and what an empty catalogue or a barcode that is not text
 * gives.
 */
#include "core/catalog/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/db/database.h"
#include "core/db/query.h"
#include "core/db/test_support.h"
#include "core/util/answers.h"

namespace kestov {
namespace {

class SnapshotText : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = open_db(tmp_.file("kestov.db"));
    ASSERT_TRUE(r.ok()) << r.error();
    db_ = std::move(*r);
  }
  // Declared before db_ and so destroyed after it: the connection goes first, while its directory
  // object still exists.
  testing_support::TempDir tmp_;
  std::unique_ptr<Db> db_;
};

// The snapshot's product arrays are the rows as the row mapper reads them,
// with whole REAL values below 9e15 written as integers, in a text of ASCII
// only (letters beyond it escaped, a surrogate pair above U+FFFF).
TEST_F(SnapshotText, ProductArraysAreTheRowsAsTheRowMapperReadsThem) {
  // Q2 is inserted last, so it comes first in the snapshot. The casts put invalid UTF-8 into a
  // TEXT value: C3 lacks its continuation byte, FF is never valid and E2 82 is cut short, which
  // makes three replacement characters around the A and B.
  ASSERT_TRUE(db_->exec(
      "INSERT INTO products (code, name, name_en, name_ar, selling_price, cost_price, unit_price, tax_rate, unit, "
      "gtin, company) VALUES "
      "('Q1', 'quote \"x\" and back\\slash', 'tab\tline\nfeed\x01 del\x7f', 'بنادول ✓', 12.0, 0.1, 1e300, -3.5, NULL, "
      "'', 'Ωmega 💊'),"
      "('Q2', 'n', CAST(X'41C3FF42E282' AS TEXT), CAST(X'EFBFBD' AS TEXT), 9e15, -0.0, 123456789.125, 1e-7, 'x', "
      "X'0102', '');"
      "INSERT INTO product_barcodes (product_code, barcode, barcode_type) VALUES ('Q1', 'B\"1', 'gtin');")
                  .ok());
  std::string text;
  ASSERT_TRUE(write_catalog_snapshot(*db_, text).ok());
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_NE(text.find(R"(\u0628\u0646\u0627\u062f\u0648\u0644 \u2713)"), std::string::npos);
  // A raw string, so the escapes are searched for as written. U+1F48A less 0x10000 is 0xF48A; its
  // upper ten bits give d83d and its lower ten dc8a.
  EXPECT_NE(text.find(R"(\u03a9mega \ud83d\udc8a)"), std::string::npos);
  Json snap = Json::parse(text);
  auto rows = sql_query_rows(*db_, "SELECT * FROM products ORDER BY id DESC");
  ASSERT_TRUE(rows.ok());
  auto expected = product_rows_as_arrays(*rows);
  // Applies the writer's number rule to the mapper's values: 12.0 becomes 12 and -0.0 becomes 0,
  // while 0.1 has a fraction and 9e15 and 1e300 are not below the limit, so they stay floating.
  for (auto& arr : expected)
    for (auto& v : arr)
      if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>() && std::fabs(v.get<double>()) < 9e15)
        v = static_cast<int64_t>(v.get<double>());
  EXPECT_EQ(snap["products"], Json(expected));
  EXPECT_EQ(snap["products"][0][2], "A\uFFFD\uFFFDB\uFFFD");  // invalid bytes replaced
  EXPECT_EQ(snap["products"][0][3], "\uFFFD");                 // a real U+FFFD kept
  // The limit itself is excluded. The dumped text shows that the value is still floating, which
  // comparing numbers would not.
  EXPECT_EQ(snap["products"][0][7].dump(), "9e+15");
  EXPECT_EQ(snap["barcodes"].dump(), R"([["Q1","B\"1",1]])");
  EXPECT_EQ(snap["count"], 2);
  // The JSON value form is the same snapshot.
  auto value = catalog_snapshot(*db_);
  ASSERT_TRUE(value.ok());
  // Equality takes in generated_at too, so both calls must give the same stamp; it may not be the
  // time of each call.
  EXPECT_EQ(*value, snap);
}

// The column form read back card by card: a text column split at U+0001 with
// its nulls put back, any other column as its array.
Json rows_of_columns(const Json& snap) {
  const std::size_t n = snap["count"].get<std::size_t>();
  Json rows = Json::array();
  // Starts with one empty row per card; each column then adds one value to every row, so the
  // values end up in the order of `cols`.
  for (std::size_t i = 0; i < n; ++i) rows.push_back(Json::array());
  const auto split = [](const std::string& text, char mark) {
    std::vector<std::string> parts;
    // Gives one part more than there are marks, empty ones included: a lone mark yields two empty
    // parts, and an empty text yields one.
    for (std::size_t from = 0;;) {
      const std::size_t at = text.find(mark, from);
      parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) return parts;
      from = at + 1;
    }
  };
  for (const Json& col : snap["columns"]) {
    std::vector<Json> values;
    if (col.contains("search")) {
      // Each card begins with U+0002, so the first part is the empty text before the first mark
      // and the cards start at index 1.
      auto cards = split(snap["search"].get<std::string>(), '\x02');
      for (std::size_t i = 1; i < cards.size(); ++i) values.emplace_back(split(cards[i], '\x01').at(col["search"].get<std::size_t>()));
      // A null is written as an empty field, so only this list tells it from a real empty text.
      for (const Json& k : col["nulls"]) values.at(k.get<std::size_t>()) = nullptr;
    } else if (col.contains("dict")) {
      for (const Json& k : col["of"]) values.push_back(col["dict"].at(k.get<std::size_t>()));
    } else if (col.is_object()) {
      // Search and dict columns are objects as well, so this branch is right only after those two
      // have been ruled out.
      const std::string text = col["text"].get<std::string>();
      for (std::size_t from = 0;;) {
        const std::size_t at = text.find('\x01', from);
        values.emplace_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
      }
      for (const Json& k : col["nulls"]) values.at(k.get<std::size_t>()) = nullptr;
    } else {
      values.assign(col.begin(), col.end());
    }
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. The
    // loop below therefore also stops at the shorter length.
    EXPECT_EQ(values.size(), n);
    for (std::size_t i = 0; i < n && i < values.size(); ++i) rows[i].push_back(values[i]);
  }
  return rows;
}

// The column form holds the same values as the rows form; a column with a
// U+0001 in a text, or with numbers, is an array; the search text joins the
// six search fields of each card with a U+0002 in a field made a blank.
TEST_F(SnapshotText, ColumnFormHoldsTheRowsFormsValues) {
  // Q1 has U+0002 in name_en and U+0001 in scientific_name. One such mark in any search field
  // keeps all six columns from being read out of `search`, so each must carry its own values.
  ASSERT_TRUE(db_->exec(
      "INSERT INTO products (code, name, name_en, name_ar, selling_price, cost_price, unit_price, tax_rate, unit, "
      "gtin, company, category, scientific_name) VALUES "
      "('Q1', 'quote \"x\"', 'tab\tline\x02mark', 'بنادول ✓', 12.0, 0.1, 1e300, -3.5, NULL, '', 'Ωmega 💊', NULL, "
      "'sep\x01in'),"
      "('Q2', 'n', CAST(X'41C3FF42E282' AS TEXT), '', 9e15, -0.0, 123456789.125, 1e-7, 'x', X'0102', '', 'cat', '');"
      "INSERT INTO product_barcodes (product_code, barcode, barcode_type) VALUES ('Q1', 'B\"1', 'gtin');")
                  .ok());
  std::string rows_text;
  std::string cols_text;
  ASSERT_TRUE(write_catalog_snapshot(*db_, rows_text).ok());
  ASSERT_TRUE(write_catalog_snapshot_columns(*db_, cols_text).ok());
  EXPECT_TRUE(std::all_of(cols_text.begin(), cols_text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  Json rows = Json::parse(rows_text);
  Json cols = Json::parse(cols_text);
  EXPECT_EQ(cols["version"], 2);
  // `version` is left out because it differs by design, 1 against 2.
  for (const char* key : {"base", "source", "generated_at", "count", "cols", "barcodes"}) EXPECT_EQ(cols[key], rows[key]) << key;
  EXPECT_EQ(rows_of_columns(cols), rows["products"]);
  // Entries of `columns` have no names; their place is the column's place in
  // OFFLINE_PRODUCT_COLUMNS.
  const auto at = [&](const char* name) {
    const auto& names = OFFLINE_PRODUCT_COLUMNS;
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  EXPECT_TRUE(cols["columns"][at("code")].is_object());
  EXPECT_EQ(cols["columns"][at("code")]["text"], "Q2\x01Q1");
  // Places count cards newest first: 0 is Q2 and 1 is Q1, whose unit is NULL.
  EXPECT_EQ(cols["columns"][at("unit")]["nulls"], Json::parse("[1]"));
  EXPECT_EQ(cols["columns"][at("gtin")]["nulls"], Json::parse("[0]"));  // a blob is null
  // Joined by U+0001, the text "sep\x01in" would read back as two values, so this column has to be
  // an array.
  EXPECT_TRUE(cols["columns"][at("scientific_name")].is_array());
  EXPECT_TRUE(cols["columns"][at("selling_price")].is_array());
  // The literals are broken after some escapes because a hex escape takes in every hex digit that
  // follows: "\x01cat" would swallow the c and a. Q1's last field is empty for its NULL category,
  // and the U+0001 inside its scientific_name stays as it is.
  EXPECT_EQ(cols["search"],
            "\x02" "A\uFFFD\uFFFDB\uFFFD\x01\x01n\x01\x01\x01" "cat"
            "\x02tab\tline mark\x01بنادول ✓\x01quote \"x\"\x01sep\x01in\x01Ωmega 💊\x01");
}

// Columns of few values go as those values; the search fields, when none
// holds a mark, are read from the search text alone.
TEST_F(SnapshotText, ColumnFormSharesValuesAndTheSearchText) {
  // Eight cards, newest first, so card i stands at place 8 - i. The NULL name_en of card 3 is
  // therefore place 5.
  ASSERT_TRUE(db_->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8) "
      "INSERT INTO products (code, name, name_en, name_ar, company, category, selling_price, unit) "
      "SELECT 'C' || i, 'n' || i, CASE WHEN i = 3 THEN NULL ELSE 'Name ' || i END, 'صنف ' || i, 'Co', '', "
      "i % 2 + 0.5, 'علبة' FROM n")
                  .ok());
  std::string rows_text;
  std::string cols_text;
  ASSERT_TRUE(write_catalog_snapshot(*db_, rows_text).ok());
  ASSERT_TRUE(write_catalog_snapshot_columns(*db_, cols_text).ok());
  Json cols = Json::parse(cols_text);
  EXPECT_EQ(rows_of_columns(cols), Json::parse(rows_text)["products"]);
  const auto& names = OFFLINE_PRODUCT_COLUMNS;
  const auto column = [&](const char* name) { return cols["columns"][std::find(names.begin(), names.end(), name) - names.begin()]; };
  EXPECT_EQ(column("name_en"), Json::parse(R"({"search":0,"nulls":[5]})"));
  // Category is the last of the six search fields, index 5. It has a single distinct value, yet
  // the search form wins because it is tried before dict.
  EXPECT_EQ(column("category")["search"], 5);
  EXPECT_EQ(column("unit"), Json::parse(R"({"dict":["علبة"],"of":[0,0,0,0,0,0,0,0]})"));
  // Place 0 is card 8 with 8 % 2 + 0.5 = 0.5, and card 7 follows with 1.5.
  EXPECT_EQ(column("selling_price")["dict"], Json::parse("[0.5,1.5]"));
  EXPECT_TRUE(column("code").contains("text"));
}

TEST_F(SnapshotText, ColumnFormOfAnEmptyCatalogue) {
  std::string text;
  ASSERT_TRUE(write_catalog_snapshot_columns(*db_, text).ok());
  Json snap = Json::parse(text);
  EXPECT_EQ(snap["count"], 0);
  // Without cards there is still one entry per column, so a reader can index `columns` by `cols`
  // as usual.
  EXPECT_EQ(snap["columns"].size(), OFFLINE_PRODUCT_COLUMNS.size());
  EXPECT_FALSE(snap.contains("search"));
}

TEST_F(SnapshotText, BarcodeThatIsNotTextFailsTheSnapshot) {
  // No product Q1 exists here; the blob in the barcode row alone must fail both writers.
  ASSERT_TRUE(db_->exec("INSERT INTO product_barcodes (product_code, barcode) VALUES ('Q1', X'00')").ok());
  std::string text;
  auto st = write_catalog_snapshot(*db_, text);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("barcode"), std::string::npos);
  // A failed write may leave part of its text behind, and the writers append.
  text.clear();
  EXPECT_FALSE(write_catalog_snapshot_columns(*db_, text).ok());
}

}  // namespace
}  // namespace kestov
