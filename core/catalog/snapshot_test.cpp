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
  testing_support::TempDir tmp_;
  std::unique_ptr<Db> db_;
};

// The snapshot's product arrays are the rows as the row mapper reads them,
// with whole REAL values below 9e15 written as integers, in a text of ASCII
// only (letters beyond it escaped, a surrogate pair above U+FFFF).
TEST_F(SnapshotText, ProductArraysAreTheRowsAsTheRowMapperReadsThem) {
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
  EXPECT_NE(text.find(R"(\u03a9mega \ud83d\udc8a)"), std::string::npos);
  Json snap = Json::parse(text);
  auto rows = sql_query_rows(*db_, "SELECT * FROM products ORDER BY id DESC");
  ASSERT_TRUE(rows.ok());
  auto expected = product_rows_as_arrays(*rows);
  for (auto& arr : expected)
    for (auto& v : arr)
      if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>() && std::fabs(v.get<double>()) < 9e15)
        v = static_cast<int64_t>(v.get<double>());
  EXPECT_EQ(snap["products"], Json(expected));
  EXPECT_EQ(snap["products"][0][2], "A\uFFFD\uFFFDB\uFFFD");  // invalid bytes replaced
  EXPECT_EQ(snap["products"][0][3], "\uFFFD");                 // a real U+FFFD kept
  EXPECT_EQ(snap["products"][0][7].dump(), "9e+15");
  EXPECT_EQ(snap["barcodes"].dump(), R"([["Q1","B\"1",1]])");
  EXPECT_EQ(snap["count"], 2);
  // The JSON value form is the same snapshot.
  auto value = catalog_snapshot(*db_);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, snap);
}

TEST_F(SnapshotText, BarcodeThatIsNotTextFailsTheSnapshot) {
  ASSERT_TRUE(db_->exec("INSERT INTO product_barcodes (product_code, barcode) VALUES ('Q1', X'00')").ok());
  std::string text;
  auto st = write_catalog_snapshot(*db_, text);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("barcode"), std::string::npos);
}

}  // namespace
}  // namespace kestov
