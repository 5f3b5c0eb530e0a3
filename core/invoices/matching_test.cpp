/*
 * Puts invoice items through invoice_ai_match against products added by the test, and checks which
 * route found the product (GTIN, code or name), the confidence and the candidates. Single items go
 * through Match, while the checks on whole lists call invoice_ai_match directly. The expected
 * confidences follow from name_similarity scores held against the limits 55 and 80, so a change to
 * the scoring or to the limits can move them.
 */
#include "core/invoices/matching.h"

#include "core/invoices/invoice_test_support.h"

namespace kestov {
namespace {

using testing_support::InvoiceTest;

class InvoiceMatching : public InvoiceTest {
 protected:
  // Gives the one result for a one-item call. A failure is recorded with EXPECT because ASSERT
  // cannot be used in a function that returns a value; the null Json then stands in for the
  // missing result.
  Json Match(Json item) {
    auto r = invoice_ai_match(db(), {std::move(item)});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && !r->empty() ? (*r)[0] : Json();
  }
};

TEST_F(InvoiceMatching, GtinWinsAndCarriesNoCandidates) {
  AddProduct("100", "Zentrol", "06221234567890", 0, 20, "Zentrol 500mg");
  // All three routes could find this product: the code exists and the name alone would score 90
  // (50 key word + 30 strength + 10). The 13-digit GTIN also has to meet a stored one with a
  // leading zero, and the result carries the stored form.
  Json m = Match({{"gtin", "6221234567890"}, {"name", "Zentrol 500mg"}, {"code", "100"}, {"expiry", "271231"}});
  EXPECT_EQ(m["match"]["how"], "gtin");
  EXPECT_EQ(m["match"]["confidence"], "high");
  EXPECT_EQ(m["match"]["gtin"], "06221234567890");
  EXPECT_EQ(m["candidates"], Json::array());
  EXPECT_EQ(m["expiry_norm"], "2027-12-31");
  EXPECT_EQ(Match({{"gtin", "1234567"}, {"name", ""}})["match"], nullptr);  // seven digits: not looked up
}

// A line whose quantity the reader could not tell for sure is never "high",
// whichever way its product was found.
TEST_F(InvoiceMatching, ALineReadInDoubtIsAtMostMedium) {
  AddProduct("100", "Zentrol", "06221234567890", 0, 20, "Zentrol 500mg");
  // One item for each route. Without the mark the name route would give "high" here, since the
  // score of 90 is above 80.
  const Json items[] = {
      {{"gtin", "6221234567890"}, {"name", "Zentrol 500mg"}, {"uncertain", true}},
      {{"code", "100"}, {"name", "Zentrol 500mg"}, {"uncertain", true}},
      {{"name", "Zentrol 500mg"}, {"uncertain", true}},
  };
  for (const Json& item : items) {
    Json m = Match(item);
    ASSERT_TRUE(m["match"].is_object()) << item.dump();
    EXPECT_EQ(m["match"]["confidence"], "medium") << item.dump();
  }
  // The mark has to be true to lower the confidence; its mere presence does not.
  EXPECT_EQ(Match({{"gtin", "6221234567890"}, {"uncertain", false}})["match"]["confidence"], "high");
}

TEST_F(InvoiceMatching, CodeNeedsTheNameToConfirm) {
  AddProduct("100", "x", "", 0, 0, "Zentrol");
  // "Zentrol" against "Zentrol": 50 + 10 = 60, confirmed
  EXPECT_EQ(Match({{"code", "100"}, {"name", "Zentrol"}})["match"]["how"], "code");
  // "Zentrol Extra" against "Zentrol": 50, not enough: the name search runs
  Json low = Match({{"code", "100"}, {"name", "Zentrol Extra"}});
  // A score of 50 is under the 55 needed both to confirm a code and to accept a name, so the
  // product is offered as a candidate but not chosen.
  EXPECT_EQ(low["match"], nullptr);
  ASSERT_EQ(low["candidates"].size(), 1u);
  EXPECT_EQ(low["candidates"][0]["confidence"], "low");
  // An empty name has no key word and scores 0, so even an existing code stays unconfirmed.
  EXPECT_EQ(Match({{"code", "100"}, {"name", ""}})["match"], nullptr);
  EXPECT_EQ(Match({{"code", 0}, {"name", ""}})["match"], nullptr);
}

TEST_F(InvoiceMatching, NameThresholds) {
  struct Case {
    const char* catalog;  // the only product
    const char* read;
    Json how;             // null when nothing matches
    const char* confidence;
  } cases[] = {
      {"ZENTROL EXTRA 500 MG 24 TABLETS", "Zentrol Extra 500mg 24 tab", "name", "high"},  // 118
      {"Calvira 1000 mg tab", "Calvira 1 gm", "name", "medium"},                         // 75
      {"Zentrol", "Zentrol Extra", nullptr, "low"},                                      // 50
  };
  for (const auto& c : cases) {
    // Leaves one product per case, which the check for exactly one candidate below relies on.
    exec("DELETE FROM products");
    AddProduct("1", c.catalog, "", 0, 0, c.catalog);
    Json m = Match({{"name", c.read}});
    if (c.how.is_null()) {
      EXPECT_EQ(m["match"], nullptr) << c.read;
    } else {
      EXPECT_EQ(m["match"]["how"], c.how) << c.read;
      EXPECT_EQ(m["match"]["confidence"], c.confidence) << c.read;
    }
    ASSERT_EQ(m["candidates"].size(), 1u) << c.read;
    EXPECT_EQ(m["candidates"][0]["confidence"], c.confidence) << c.read;
  }
}

TEST_F(InvoiceMatching, AtMostFiveCandidatesBestFirst) {
  // Products 0 to 2 score 90 through "Zentrol 500mg"; products 3 to 6 reach 60 at best. The five
  // kept are therefore the three at 90 and two of the others, and code 2 leads as the last added
  // of the three.
  for (int i = 0; i < 7; ++i) AddProduct(std::to_string(i), "Zentrol " + std::to_string(i), "", 0, 0, "Zentrol " + std::string(i < 3 ? "500mg" : "forte"));
  Json m = Match({{"name", "Zentrol 500mg"}});
  ASSERT_EQ(m["candidates"].size(), 5u);
  EXPECT_GE(m["candidates"][0]["score"].get<int64_t>(), m["candidates"][4]["score"].get<int64_t>());
  EXPECT_EQ(m["candidates"][0]["code"], "2");  // equal scores: the newest first
}

TEST_F(InvoiceMatching, OddItemsAndRepeatedMatching) {
  auto r = invoice_ai_match(db(), {Json("text"), Json(5)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].dump(), R"({"expiry_norm":"","match":null,"candidates":[]})");
  // Fields named like the results are overwritten where they stand, so matching an already matched
  // item keeps its key order; expiry_norm is new here and goes to the end.
  Json again = Match({{"name", "x"}, {"match", 1}, {"candidates", 2}, {"after", true}});
  std::vector<std::string> keys;
  for (auto& [k, v] : again.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "match", "candidates", "after", "expiry_norm"}));
}

TEST_F(InvoiceMatching, ItemCountIsBounded) {
  std::vector<Json> items(MATCH_MAX_ITEMS + 3, Json::object());
  auto r = invoice_ai_match(db(), items);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), MATCH_MAX_ITEMS);
}

}  // namespace
}  // namespace kestov
