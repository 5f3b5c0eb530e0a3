// The catalogue list and search, one card and the next free code, through the
// real server.
#include <set>

#include "tests/support/catalog_host.h"

namespace kestov {
namespace {

using testing_support::CatalogHost;

// The tests put cards into the catalogue with add_cards, save or SQL on the writer, ask the server
// for them over HTTP and compare codes, totals and whole bodies. CatalogList::list fetches one
// page and expects status 200, and codes_of reduces that page to its codes in answer order, so a
// single comparison checks both which cards came and how they were sorted. Totals are compared
// with fixed numbers, so they hold only while the catalogue contains nothing but the cards the
// test itself added.
std::vector<std::string> codes_of(const Json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["code"].get<std::string>());
  return out;
}

class CatalogList : public CatalogHost {
 protected:
  // The query is appended as it stands, so it brings its own "?" and is already percent-encoded. A
  // wrong status is recorded without stopping the test, and the body is still parsed.
  Json list(const std::string& query) {
    auto r = host_.get("/api/catalog/products" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
};

TEST_F(CatalogList, WithoutATermNewestCardsComeFirstWithTheExactCount) {
  // The end of the range is exclusive: 1, 4 makes N1, N2 and N3.
  add_cards("N", 1, 4, "Nothing");
  Json page = list("");
  EXPECT_EQ(codes_of(page), (std::vector<std::string>{"N3", "N2", "N1"}));
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["limit"], 50);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_FALSE(page.contains("total_is_estimate"));
  EXPECT_FALSE(page.contains("success"));
  // A card without any codes of this kind still carries an empty array, so a page can loop over it
  // without a null check.
  EXPECT_EQ(page["items"][0]["gtin_list"], Json::array());
  EXPECT_EQ(page["items"][0]["barcode_list"], Json::array());
}

TEST_F(CatalogList, LimitAndOffsetAreDigitsOnly) {
  add_cards("N", 1, 61, "Nothing");
  struct Case {
    const char* query;
    std::size_t items;
    int64_t limit;
  };
  // A sign, letters or a decimal point make the whole value fall back to 50 (%2B is an encoded
  // plus). Zero is a real limit that gives no cards but still the total, and 100000 is echoed back
  // uncapped.
  const Case cases[] = {
      {"?limit=-5", 50, 50}, {"?limit=abc", 50, 50}, {"?limit=2.0", 50, 50}, {"?limit=%2B3", 50, 50},
      {"?limit=20", 20, 20}, {"?limit=0", 0, 0},     {"?limit=100000", 60, 100000},
  };
  for (const auto& c : cases) {
    Json page = list(c.query);
    EXPECT_EQ(page["items"].size(), c.items) << c.query;
    EXPECT_EQ(page["limit"], c.limit) << c.query;
    EXPECT_EQ(page["total"], 60) << c.query;
  }
  // Newest first the cards run from N60 to N1, so skipping 55 leaves five, fewer than the limit.
  Json last = list("?limit=50&offset=55");
  EXPECT_EQ(codes_of(last), (std::vector<std::string>{"N5", "N4", "N3", "N2", "N1"}));
}

TEST_F(CatalogList, QueryBeatsQAndABlankQueryIsNoTerm) {
  add_cards("A", 1, 3, "Aspirin");
  add_cards("B", 1, 2, "Brufen");
  EXPECT_EQ(codes_of(list("?q=brufen")), (std::vector<std::string>{"B1"}));
  // An empty query gives way to q, but the blank one below does not: it is present, so q is
  // ignored and all three cards are counted.
  EXPECT_EQ(codes_of(list("?query=&q=brufen")), (std::vector<std::string>{"B1"}));
  EXPECT_EQ(list("?query=%20&q=brufen")["total"], 3);  // a single blank is the empty search
  EXPECT_EQ(codes_of(list("?query=aspirin&q=brufen")), (std::vector<std::string>{"A2", "A1"}));
}

TEST_F(CatalogList, RankedCountIsExactUpToAThousand) {
  // Z0 to Z999 is exactly a thousand matches, the last count reported without the estimate flag.
  add_cards("Z", 0, 1000, "Zyrtec");
  Json page = list("?query=zyrtec");
  EXPECT_EQ(page["total"], 1000);
  EXPECT_FALSE(page.contains("total_is_estimate"));
  EXPECT_EQ(page["items"].size(), 50u);
  EXPECT_EQ(page["items"][0]["code"], "Z999");

  // One more card, Z1000, crosses the limit. It is also the newest, so offset 1 skips it and the
  // page starts at Z999.
  add_cards("Z", 1000, 1001, "Zyrtec");
  page = list("?query=zyrtec&limit=3&offset=1");
  EXPECT_EQ(page["total"], 1001);
  EXPECT_EQ(page["total_is_estimate"], true);
  EXPECT_EQ(codes_of(page), (std::vector<std::string>{"Z999", "Z998", "Z997"}));
  add_cards("Z", 1001, 1500, "Zyrtec");
  // 1500 cards match now, yet the total stays at 1001: above a thousand it says only that there
  // are more.
  EXPECT_EQ(list("?query=zyrtec")["total"], 1001);
  // A page reaching past the counted matches still holds its cards.
  page = list("?query=zyrtec&limit=1200&offset=100");
  // The newest card is Z1499, so offset 100 starts at Z1399 and 1200 cards end at Z200. The capped
  // total must not cut the page short.
  ASSERT_EQ(page["items"].size(), 1200u);
  EXPECT_EQ(page["items"][0]["code"], "Z1399");
  EXPECT_EQ(page["items"][1199]["code"], "Z200");
  EXPECT_EQ(page["total"], 1001);
  EXPECT_EQ(list("?query=zyrtec&offset=1490")["items"].size(), 10u);
}

TEST_F(CatalogList, ShortSearchShowsTheExactCodeFirstAndEveryMatchOnce) {
  // The card whose code is the term is the oldest, so newest-first it comes last.
  on_writer([](Db& db) { ASSERT_TRUE(sql_execute(db, "INSERT INTO products (code, name) VALUES ('k', 'kx')").ok()); });
  // C1 to C79 match through "kit" and the card k makes 80. The X cards hold no k in code or name
  // and must stay out.
  add_cards("C", 1, 80, "kit");
  add_cards("X", 1, 5, "other");

  Json first = list("?query=k&limit=50");
  auto page1 = codes_of(first);
  ASSERT_EQ(page1.size(), 50u);
  EXPECT_EQ(page1[0], "k");
  EXPECT_EQ(page1[1], "C79");
  // A short search does not count all matches: while more follow, the total is offset plus cards
  // shown plus one, here 0 + 50 + 1.
  EXPECT_EQ(first["total"], 51);  // more follow

  Json second = list("?query=k&limit=50&offset=50");
  auto page2 = codes_of(second);
  EXPECT_EQ(page2.size(), 30u);
  EXPECT_EQ(second["total"], 80);  // nothing after this page
  EXPECT_FALSE(second.contains("total_is_estimate"));

  // The multiset keeps repeats and the set drops them, so both holding 80 proves that no card is
  // on both pages. The exact card is the likely repeat, since it is moved to the front from its
  // place at the end.
  std::multiset<std::string> all(page1.begin(), page1.end());
  all.insert(page2.begin(), page2.end());
  EXPECT_EQ(all.size(), 80u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 80u) << "a match shown twice";
  EXPECT_EQ(all.count("C1"), 1u);

  Json beyond = list("?query=k&offset=500");
  EXPECT_EQ(beyond["items"].size(), 0u);
  // Past the end the same sum gives 500 + 0, the offset itself and not the 80 real matches.
  EXPECT_EQ(beyond["total"], 500);
  Json none = list("?query=k&limit=0");
  EXPECT_EQ(none["items"].size(), 0u);
  // With limit 0 nothing is shown but matches remain, so the total is 0 + 0 + 1.
  EXPECT_EQ(none["total"], 1);
}

TEST_F(CatalogList, ShortSearchWithoutAnExactCode) {
  add_cards("C", 1, 6, "kit");
  Json page = list("?query=ki&limit=2");
  EXPECT_EQ(codes_of(page), (std::vector<std::string>{"C5", "C4"}));
  // Five cards match, but the total is 0 + 2 + 1. The last page below gives the true count, 4 + 1.
  EXPECT_EQ(page["total"], 3);
  page = list("?query=ki&limit=2&offset=4");
  EXPECT_EQ(codes_of(page), (std::vector<std::string>{"C1"}));
  EXPECT_EQ(page["total"], 5);
}

TEST_F(CatalogList, WildcardTermIsAShortSearchWithLikeMeaning) {
  add_cards("W", 1, 4, "Vitamin C");
  add_cards("Y", 1, 2, "Other");
  Json page = list("?query=" + q("vit%c"));
  // The % stands for any run of characters and case is ignored, so vit%c finds "Vitamin C".
  EXPECT_EQ(codes_of(page), (std::vector<std::string>{"W3", "W2", "W1"}));
  EXPECT_EQ(page["total"], 3);
}

TEST_F(CatalogList, ArabicTermRanksNamesStartingWithIt) {
  on_writer([](Db& db) {
    const char* cards[][2] = {{"A1", "بنادول اكسترا"}, {"A2", "شراب بنادول"}, {"A3", "بنادول"}, {"A4", "ادوية بنادول"}};
    for (auto& c : cards)
      ASSERT_TRUE(sql_execute(db, "INSERT INTO products (code, name, name_ar) VALUES (?, ?, ?)",
                              {std::string(c[0]), std::string(c[1]), std::string(c[1])})
                      .ok());
  });
  Json page = list("?query=" + q("بنادول") + "&mode=Contains");
  // The name equal to the term comes first, then the one starting with it. A4 and A2 hold it later
  // in the name and follow newest first.
  EXPECT_EQ(codes_of(page), (std::vector<std::string>{"A3", "A1", "A4", "A2"}));
}

TEST_F(CatalogList, OneCardByCode) {
  save(Json{{"code", "P-1"}, {"name_en", "Panadol"}, {"gtin_list", {"6221234567890"}}});
  // The encoded blanks around the code are trimmed before the lookup.
  auto found = host_.get("/api/catalog/product?code=%20P-1%20");
  EXPECT_EQ(found.status, 200);
  Json body = found.json();
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["product"]["name"], "Panadol");
  // The 13-digit number was stored padded with a leading zero to 14 digits.
  EXPECT_EQ(body["product"]["gtin_list"], Json::parse(R"(["06221234567890"])"));
  auto missing = host_.get("/api/catalog/product?code=NOPE");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"success":false,"message":"الصنف غير موجود"})");
  EXPECT_EQ(host_.get("/api/catalog/product").status, 404);
}

TEST_F(CatalogList, NextCodeIsOneAboveTheHighestShortNumericCode) {
  struct Step {
    const char* add;  // a card code added before asking, or null
    const char* next;
  };
  // The steps build on each other: each added card stays for the later ones, so their order
  // matters. 00012345 counts as 12345 and gives 12346; once that code is taken, the answer moves
  // to 12347.
  const Step steps[] = {
      {nullptr, "10001"},       // empty catalogue
      {"9999", "10001"},        // below 10000
      {"ABC99999", "10001"},    // does not start with a digit
      {"6221234567890", "10001"},  // longer than 10 characters
      {"00012345", "12346"},    // leading zeros: its integer value
      {"12346", "12347"},       // the candidate itself taken
  };
  for (const auto& s : steps) {
    if (s.add)
      on_writer([&](Db& db) {
        ASSERT_TRUE(sql_execute(db, "INSERT INTO products (code, name) VALUES (?, 'x')", {std::string(s.add)}).ok());
      });
    auto r = host_.get("/api/catalog/next-code");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(R"({"code":")") + s.next + "\"}") << (s.add ? s.add : "empty");
  }
}

}  // namespace
}  // namespace kestov
