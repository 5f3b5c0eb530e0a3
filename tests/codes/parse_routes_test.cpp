// The two code parsers that the pages call, through the real server.
#include <gtest/gtest.h>

#include "tests/support/host_fixture.h"

namespace kestov {
namespace {

using testing_support::HttpAsk;
using testing_support::TestHost;

// These tests post raw scan text to the two parser routes and compare the JSON answers with the
// expected fields. Post sends a body and expects status 200, so text without any code must also
// come back as a normal answer with empty fields. The other tests use host_ directly because they
// look at headers and at statuses other than 200.
class ParseRoutes : public ::testing::Test {
 protected:
  Json Post(const std::string& path, const Json& body) {
    auto r = host_.post(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.json();
  }
  TestHost host_;
};

TEST_F(ParseRoutes, ParseGtinAnswersTheTrimmedTextAndItsGtin) {
  // In the first case ]d2 is the scanner's symbology prefix, 01 introduces the 14-digit GTIN, 17
  // the expiry and 10 the batch. A number is read as its digits and padded to 14; null and a
  // missing field both count as empty text.
  struct Case {
    Json body;
    const char* gtin;
    const char* raw;
  } cases[] = {
      {{{"raw", "  ]d201062212345678901726123110AB12  "}}, "06221234567890", "]d201062212345678901726123110AB12"},
      {{{"raw", "no code here"}}, "", "no code here"},
      {{{"raw", 6221234567890}}, "06221234567890", "6221234567890"},
      {{{"raw", nullptr}}, "", ""},
      {Json::object(), "", ""},
  };
  for (const Case& c : cases) {
    const Json got = Post("/api/catalog/parse-gtin", c.body);
    const Json want = {{"success", true}, {"gtin", c.gtin}, {"raw", c.raw}};
    // Comparing the serialised text also catches an extra or missing field and a value of the
    // wrong type.
    EXPECT_EQ(got.dump(), want.dump()) << c.body.dump();
  }
}

TEST_F(ParseRoutes, ParseGs1AnswersTheParsedFields) {
  const Json got = Post("/api/catalog/parse-gs1", {{"raw", " (01)06221234567890(17)261231(10)ab12 "}});
  // The batch is put in upper case and 261231 becomes 2026-12-31, while raw keeps the lower-case
  // letters and loses only the outer blanks.
  const Json want = {{"success", true},  {"is_gs1", true},         {"gtin", "06221234567890"},
                     {"serial", ""},     {"batch", "AB12"},        {"expiry", "2026-12-31"},
                     {"prod_date", ""},  {"raw", "(01)06221234567890(17)261231(10)ab12"}};
  EXPECT_EQ(got.dump(), want.dump());

  const Json blank = Post("/api/catalog/parse-gs1", Json::object());
  EXPECT_EQ(blank["success"], true);
  EXPECT_EQ(blank["is_gs1"], false);
  EXPECT_EQ(blank["raw"], "");
}

TEST_F(ParseRoutes, ParsersAreNoWrites) {
  // The version is taken before both posts, so the last check shows that neither of them moved it.
  const auto before = host_.get("/api/sync/version").json()["ver"];
  auto r = host_.post("/api/catalog/parse-gs1", {{"raw", "0106221234567890"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.header("x-kestov-ver").has_value());
  r = host_.post("/api/catalog/parse-gtin", {{"raw", "0106221234567890"}});
  EXPECT_FALSE(r.header("x-kestov-ver").has_value());
  EXPECT_EQ(host_.get("/api/sync/version").json()["ver"], before);
}

TEST_F(ParseRoutes, GetIsRefusedWithTheMethodsTheRouteAnswers) {
  EXPECT_EQ(host_.get("/api/catalog/parse-gs1").status, 405);
  EXPECT_EQ(host_.get("/api/catalog/parse-gtin").status, 405);
}

}  // namespace
}  // namespace kestov
