/*
 * Checks invoice export rows by wrapping a single line in a details object, running
 * export_invoice_lines on the test database and comparing fields of the row that comes back. The
 * name cases depend on product cards inserted beforehand; the other cases depend on the line
 * alone. Key lists, repairs and fallbacks are thus tested through the same call an export makes.
 */
#include "core/export/invoice_rows.h"

#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/db/query.h"
#include "tests/support/db_fixture.h"

namespace kestov {
namespace {

class InvoiceRows : public testing_support::DbTest {
 protected:
  // The name column is the fixed text "card", so a result containing it would show that the wrong
  // column was read.
  void card(const std::string& code, const std::string& name_en, const std::string& gtin = "") {
    ASSERT_TRUE(sql_execute(*db_, "INSERT INTO products (code, name, name_en, gtin) VALUES (?, 'card', ?, ?)",
                            {code, name_en, gtin})
                    .ok());
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // and a null Json returned, which the caller's comparison then reports.
  Json row_of(Json line) {
    Json details = Json::object();
    details["lines"] = Json::array({std::move(line)});
    auto rows = export_invoice_lines(*db_, details);
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() && !rows->empty() ? rows->front() : Json();
  }
};

TEST_F(InvoiceRows, ALineWithNothingGetsEveryFallback) {
  Json row = row_of(Json::object());
  // Comparing the dumped text also fixes the order of the keys and shows that the zeros are
  // integers.
  EXPECT_EQ(row.dump(), R"({"product_code":"","name_en":"ITEM","sales_price":0,"batch_number":"","quantity":0,)"
                        R"("unit_price":0,"expiry_date":"","location":""})");
  // Not an object: the same row.
  EXPECT_EQ(row_of(Json(7)), row);
}

TEST_F(InvoiceRows, EnglishNameComesFromTheLineTheCatalogueOrTheArabicName) {
  card("100", "panadol extra");
  card("200", "", "06221234567890");
  card("300", "بنادول");
  // Card 400 owns GTIN 1234 but has no English name, so the case that asks for code 200 with this
  // GTIN misses in both queries and ends at "PRODUCT 200".
  card("400", "", "1234");
  const struct {
    const char* what;
    Json line;
    const char* name;
  } cases[] = {
      {"own Latin name, capitals, no query", {{"name_en", "brufen 400"}, {"product_code", "999"}}, "BRUFEN 400"},
      {"own name with Arabic letters falls to the catalogue", {{"name_en", "بنادول"}, {"product_code", "100"}},
       "PANADOL EXTRA"},
      {"unknown code, nothing else", {{"product_code", "555"}}, "PRODUCT 555"},
      {"Arabic-Indic code keeps its digits in the name", {{"product_code", "٥٥٥"}}, "PRODUCT ٥٥٥"},
      {"empty catalogue name, then the GTIN query finds no usable name", {{"product_code", "200"}, {"gtin", "1234"}},
       "PRODUCT 200"},
      {"catalogue name in Arabic is rejected: transliterate", {{"product_code", "300"}, {"name", "شراب مل"}},
       "SYRUP ML"},
      {"both hamza forms are tablets", {{"name_ar", "أقراص"}}, "TABLETS"},
      {"vowel marks do not hide a word", {{"name_ar", "شَراب"}}, "SYRUP"},
      {"a Latin word inside Arabic stays", {{"name_ar", "بنادول extra"}}, "BNADWL EXTRA"},
  };
  for (const auto& c : cases) EXPECT_EQ(row_of(c.line)["name_en"], c.name) << c.what;
  // A product code present but with only a GTIN that finds a Latin name.
  card("600", "zyrtec", "777");
  EXPECT_EQ(row_of(Json{{"gtin", "777"}})["name_en"], "ZYRTEC");
}

TEST_F(InvoiceRows, AmountsAndQuantitiesAreReadLeniently) {
  // The array [1, 2] turns into the text "1,2" and loses its comma, hence 12; true becomes a word
  // that is no number, hence 0.
  const struct {
    Json sales;
    Json expected;
  } prices[] = {
      {"1,250.50", 1250.5}, {"12", 12}, {12.0, 12}, {"abc", 0}, {"١٢", 12}, {Json::array({1, 2}), 12}, {true, 0},
  };
  for (const auto& p : prices) {
    Json row = row_of(Json{{"sales_price", p.sales}});
    EXPECT_EQ(row["sales_price"], p.expected) << p.sales.dump();
    // JSON equality treats 12 and 12.0 as equal, so the integer type needs its own check.
    EXPECT_EQ(row["sales_price"].is_number_integer(), p.expected.is_number_integer()) << p.sales.dump();
  }
  // An empty sales_price counts as absent and lets selling_price through.
  EXPECT_EQ(row_of(Json{{"sales_price", ""}, {"selling_price", 7.5}})["sales_price"], 7.5);
  for (const Json& q : {Json(2.9), Json("2.9"), Json("٢.٩")}) EXPECT_EQ(row_of(Json{{"quantity", q}})["quantity"], 2);
  EXPECT_EQ(row_of(Json{{"quantite", -1.5}})["quantity"], -1);
  EXPECT_EQ(row_of(Json{{"quantity", "1e300"}})["quantity"], INT64_MAX);
}

TEST_F(InvoiceRows, BatchTypedUnderTheArabicLayoutIsRepaired) {
  // "A12B" typed on an Arabic keyboard.
  EXPECT_EQ(row_of(Json{{"batch", "ش12لا"}})["batch_number"], "A12B");
  // Trimming, digit conversion and capitals all apply to a batch that needs no layout repair.
  EXPECT_EQ(row_of(Json{{"batch_number", " ab٣ "}})["batch_number"], "AB3");
}

TEST_F(InvoiceRows, LocationAndExpiryTexts) {
  EXPECT_EQ(row_of(Json{{"location", 0}})["location"], "");
  EXPECT_EQ(row_of(Json{{"location", false}})["location"], "");
  EXPECT_EQ(row_of(Json{{"location", 12}})["location"], "12");
  // Spaces survive here, whereas the expiry text below is trimmed.
  EXPECT_EQ(row_of(Json{{"location", " A "}})["location"], " A ");
  EXPECT_EQ(row_of(Json{{"expiry", " ٢٠٢٧-٠١-٣١ "}})["expiry_date"], "2027-01-31");
}

// A missing list, a list of the wrong type and null details all succeed with no rows instead of
// returning an error.
TEST_F(InvoiceRows, LinesThatAreNoArrayGiveNoRows) {
  for (const Json& details : {Json::object(), Json{{"lines", Json::object()}}, Json(nullptr)}) {
    auto rows = export_invoice_lines(*db_, details);
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows->empty());
  }
}

}  // namespace
}  // namespace kestov
