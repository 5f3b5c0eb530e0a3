/*
 * Checks how code and barcode pairs are resolved against product cards in a test database. Each
 * test adds its cards first and then asks, mostly through Resolve, which sends a single pair and
 * looks the answer up under that pair's key. The larger test calls resolve_product_codes directly,
 * because it is about how many pairs behave together.
 */
#include "core/reports/code_resolution.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/reports/report_test_support.h"

namespace kestov {
namespace {

using testing_support::ProductSpec;

class ResolveProductCodes : public testing_support::ReportDb {
 protected:
  std::optional<std::string> Resolve(const std::string& code, const std::string& barcode = "") {
    std::vector<CodeBarcodePair> pairs{{code, barcode}};
    auto r = resolve_product_codes(ctx(), pairs);
    // EXPECT is used because the ASSERT macros cannot stand in a function that returns a value. A
    // failed call therefore still returns nullopt, but the test is already marked as failed.
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return std::nullopt;
    auto it = r->find(code_barcode_key(code, barcode));
    if (it == r->end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(ResolveProductCodes, KeyKeepsCodeAndBarcodeApart) {
  // Joined without a separator, both pairs would give "ABC".
  EXPECT_NE(code_barcode_key("A", "BC"), code_barcode_key("AB", "C"));
  // The length 3 is given because the literal would otherwise end at its embedded null character.
  EXPECT_EQ(code_barcode_key("A", "B"), std::string("A\0B", 3));
}

TEST_F(ResolveProductCodes, LeadingZerosPadBeforeTheyStrip) {
  struct Case {
    std::vector<std::string> cards;
    std::string code;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"123", "0000000123"}, "00123", "0000000123"},
      {{"123"}, "00123", "123"},
      {{"123", "0000000123"}, "123", "123"},
      {{"0000000123"}, "123", "0000000123"},
      {{"0000000000"}, "0", "0000000000"},
      {{"0"}, "0000", "0"},
      {{"1234567890"}, "01234567890", "1234567890"},  // 11 digits: not padded, stripped
      {{"0000000١٢٣"}, "١٢٣", std::nullopt},           // Arabic-Indic digits are not digits here
      {{"12345"}, "12345.0", "12345"},
      {{"12345"}, "1234\n5", "12345"},                 // a line break inside the cell
      {{"AB-1"}, "AB-1", "AB-1"},
      {{"ab-1"}, "AB-1", std::nullopt},                // case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Cards left from an earlier case could answer for this one, so each case starts with an empty
    // table.
    Exec("DELETE FROM products");
    for (const auto& code : c.cards) AddProduct({.code = code});
    // In the first case "00123" itself has no card, so the padded "0000000123" is tried and found
    // before the stripped "123" is looked at.
    EXPECT_EQ(Resolve(c.code), c.want);
  }
}

TEST_F(ResolveProductCodes, BarcodesResolveWhenTheCodeDoesNot) {
  AddProduct({.code = "BYFIELD", .barcode = "6221111111111"});
  AddProduct({.code = "BYGTIN", .gtin = "06222222222222"});
  AddProduct({.code = "BYROW"});
  AddExtraBarcode("BYROW", "6223333333333");
  AddExtraBarcode("OTHER", "6221111111111");  // also a row, but the card's field wins
  AddProduct({.code = "OWNCODE"});

  EXPECT_EQ(Resolve("", "6221111111111"), "BYFIELD");
  EXPECT_EQ(Resolve("unknown", "06222222222222"), "BYGTIN");
  EXPECT_EQ(Resolve("", "6223333333333"), "BYROW");
  EXPECT_EQ(Resolve("", "622-111-1111111"), "BYFIELD");  // cleaned before the lookup
  EXPECT_EQ(Resolve("", "6221111111111.0"), "BYFIELD");
  EXPECT_EQ(Resolve("", " - "), std::nullopt);           // cleans to nothing
  // The barcode belongs to BYFIELD, but a code that exists is taken before the barcode is looked
  // at.
  EXPECT_EQ(Resolve("OWNCODE", "6221111111111"), "OWNCODE");
  EXPECT_EQ(Resolve("nothing", ""), std::nullopt);
}

TEST_F(ResolveProductCodes, ManyPairsResolveAlike) {
  // Enough candidates to take the path that reads every code at once.
  std::vector<CodeBarcodePair> pairs;
  // Each code of digits counts as three candidates: cleaned, padded and stripped. The 8000 pairs
  // thus bring 24000, and the even half of them has cards.
  for (int i = 0; i < 8000; ++i) {
    const std::string code = std::to_string(1000 + i);
    if (i % 2 == 0) AddProduct({.code = code});
    pairs.emplace_back("00" + code, "");
  }
  AddProduct({.code = "BC", .barcode = "999"});
  pairs.emplace_back("x", "999");
  pairs.emplace_back("x", "999");  // a repeated pair
  auto r = resolve_product_codes(ctx(), pairs);
  ASSERT_TRUE(r.ok()) << r.error();
  // 4000 even codes plus one entry for "x", since the repeated pair has the same key.
  EXPECT_EQ(r->size(), 4001u);
  EXPECT_EQ(r->at(code_barcode_key("001000", "")), "1000");
  EXPECT_FALSE(r->contains(code_barcode_key("001001", "")));
  EXPECT_EQ(r->at(code_barcode_key("x", "999")), "BC");
}

TEST_F(ResolveProductCodes, NoPairsNoAnswer) {
  auto r = resolve_product_codes(ctx(), {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace kestov
