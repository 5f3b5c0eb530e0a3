#include "core/catalog/search_query.h"

#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/db/test_support.h"

namespace kestov {
namespace {

struct FtsCase {
  const char* what;
  std::vector<std::string> terms;
  std::string expression;  // "" for no clause
};

TEST(FtsMatchClause, Cases) {
  const FtsCase cases[] = {
      {"no terms", {}, ""},
      {"first term too short, although a later one is long enough", {"ab", "abcd"}, ""},
      {"repeats dropped, short terms skipped", {"abcd", "ab", "abcd"}, R"("abcd")"},
      {"empty and short terms skipped, the rest joined", {"abc", "", "wxyz"}, R"("abc" OR "wxyz")"},
      {"a double quote is doubled inside the quotes", {R"(a"bc)"}, R"("a""bc")"},
      {"characters, not bytes: three Arabic letters are enough", {"بنا", "بن"}, R"("بنا")"},
      {"the first distinct term decides even when it repeats", {"xy", "xy", "long"}, ""},
      {"operators stay inside the phrase", {"a OR b", "NEAR(x)"}, R"x("a OR b" OR "NEAR(x)")x"},
  };
  for (const auto& c : cases) {
    FtsClause clause = fts_match_clause(c.terms, "p.id");
    if (c.expression.empty()) {
      EXPECT_TRUE(clause.empty()) << c.what;
      EXPECT_TRUE(clause.params.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(clause.sql, "p.id IN (SELECT rowid FROM product_search WHERE product_search MATCH ?)") << c.what;
    ASSERT_EQ(clause.params.size(), 1u) << c.what;
    EXPECT_EQ(std::get<std::string>(clause.params[0]), c.expression) << c.what;
  }
  std::vector<std::string> one{"abc"};
  EXPECT_EQ(fts_match_clause(one, "id").sql, "id IN (SELECT rowid FROM product_search WHERE product_search MATCH ?)");
}

TEST(SearchRankOrder, IsTheFixedClause) {
  EXPECT_EQ(SEARCH_RANK_ORDER.size(), 320u);
  EXPECT_EQ(SEARCH_RANK_ORDER.front(), '\n');
  EXPECT_EQ(std::count(SEARCH_RANK_ORDER.begin(), SEARCH_RANK_ORDER.end(), '?'), 9);
  EXPECT_TRUE(SEARCH_RANK_ORDER.ends_with("\n        ELSE 7 END, p.id DESC"));
}

class BuildWhere : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = open_db(tmp_.file("kestov.db"));
    ASSERT_TRUE(r.ok()) << r.error();
    db_ = std::move(*r);
    add("A1", "Panadol Extra", "بنادول اكسترا");
    add("A2", "Panadol", "بنادول");
    add("B1", "Brufen", "بروفين");
  }
  void add(const char* code, const char* en, const char* ar) {
    ASSERT_TRUE(sql_execute(*db_, "INSERT INTO products (code, name, name_en, name_ar) VALUES (?, ?, ?, ?)",
                            {std::string(code), std::string(en), std::string(en), std::string(ar)})
                    .ok());
  }
  std::vector<std::string> codes(const Result<std::vector<JsonRow>>& rows) {
    std::vector<std::string> out;
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error());
    if (rows.ok())
      for (const auto& r : *rows) out.push_back(r["code"].get<std::string>());
    return out;
  }
  testing_support::TempDir tmp_;
  std::unique_ptr<Db> db_;
};

TEST_F(BuildWhere, ConditionsAndPreFilterBothDecide) {
  SearchConditions cond;
  cond.sql = "p.name_en LIKE ?";
  cond.params = {std::string("%a%")};
  // The LIKE alone matches all three; the pre-filter keeps the cards holding "nado".
  cond.fts_terms = {"nado"};
  EXPECT_EQ(codes(build_where(*db_, "SELECT p.* FROM products p", cond, "ORDER BY p.id DESC", {})),
            (std::vector<std::string>{"A2", "A1"}));
  cond.fts_terms = {"no"};  // too short: no pre-filter
  EXPECT_EQ(codes(build_where(*db_, "SELECT p.* FROM products p", cond, "ORDER BY p.id LIMIT ?", {int64_t{2}})),
            (std::vector<std::string>{"A1", "A2"}));
  // A select that opens a subquery closed by the suffix.
  cond.params = {std::string("%")};
  cond.fts_terms = {"bruf"};
  auto count = build_where(*db_, "SELECT COUNT(*) AS c FROM (SELECT 1 FROM products p", cond, "LIMIT 1001)", {});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ((*count)[0]["c"], 1);
}

TEST_F(BuildWhere, RankOrdersCodeThenNamesThenNewest) {
  add("PAN", "Other", "اخر");
  add("X9", "Panadol Night", "بنادول نايت");
  SearchConditions cond = search_term_conditions("pan", "start");
  std::vector<SqlValue> extra = cond.rank_params;
  extra.emplace_back(int64_t{10});
  auto rows = build_where(*db_, "SELECT p.* FROM products p", cond, std::string(SEARCH_RANK_ORDER) + " LIMIT ?",
                          std::move(extra));
  // The code equal to the term first, then English names by newest card.
  EXPECT_EQ(codes(rows), (std::vector<std::string>{"PAN", "X9", "A2", "A1"}));
}

TEST_F(BuildWhere, ArabicPrefixOutranksTheRest) {
  add("C1", "Adol", "ادول بنادول");  // the term inside the name, not at its start
  add("C2", "Zzz", "بنادول شراب");
  SearchConditions cond = search_term_conditions("بنادول", "contains");
  std::vector<SqlValue> extra = cond.rank_params;
  auto rows = build_where(*db_, "SELECT p.* FROM products p", cond, std::string(SEARCH_RANK_ORDER), std::move(extra));
  // Names starting with the term (newest first), then the card that merely holds it.
  EXPECT_EQ(codes(rows), (std::vector<std::string>{"C2", "A2", "A1", "C1"}));
}

TEST_F(BuildWhere, ErrorTextComesBackUnchanged) {
  SearchConditions cond;
  cond.sql = "p.nope = ?";
  cond.params = {std::string("x")};
  auto rows = build_where(*db_, "SELECT p.* FROM products p", cond, "", {});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "no such column: p.nope");
}

}  // namespace
}  // namespace kestov

namespace kestov {
namespace {

// A catalogue whose codes, GTINs, barcodes and names share runs of digits:
// GTINs of a few makers (one long shared prefix each), pharmacy barcodes, codes
// that are prefixes of other codes, names and makers that start with digits.
class LongCodeSearch : public ::testing::Test {
 protected:
  static constexpr int CARDS = 1500;

  void SetUp() override {
    auto r = open_db(tmp_.file("kestov.db"));
    ASSERT_TRUE(r.ok()) << r.error();
    db_ = std::move(*r);
    ASSERT_TRUE(db_->exec("BEGIN").ok());
    for (int i = 0; i < CARDS; ++i) {
      const std::string code = i % 9 == 0 ? std::to_string(10000000 + i / 9) : std::to_string(10000000 + i);
      const std::string gtin = "0622" + std::to_string(1000 + (i % 5) * 7) + std::to_string(100000 + (i * 37) % 9000);
      const std::string barcode = i % 3 == 0 ? "2" + std::to_string(100000000000ll + (i * 7919ll) % 899999) : "";
      const std::string name = i % 11 == 0 ? gtin.substr(1) + " tablets" : "Card " + std::to_string(i);
      const std::string company = i % 13 == 0 ? gtin.substr(4, 8) + " Pharma" : "Maker";
      ASSERT_TRUE(sql_execute(*db_,
                              "INSERT INTO products (code, gtin, barcode, name, name_en, name_ar, company) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?)",
                              {code + (i % 9 == 0 ? std::string() : std::to_string(i % 7)), gtin, barcode, name,
                               name, i % 17 == 0 ? gtin : std::string("صنف"), company})
                      .ok());
      if (i % 4 == 0) {
        ASSERT_TRUE(sql_execute(*db_,
                                "INSERT INTO product_barcodes (product_code, barcode, barcode_type) "
                                "SELECT code, ?, 'barcode' FROM products WHERE id = last_insert_rowid()",
                                {gtin.substr(2) + std::to_string(i % 10)})
                        .ok());
      }
    }
    ASSERT_TRUE(db_->exec("COMMIT").ok());
  }

  // The ids of every match, best first, under the given pre-filter.
  std::vector<int64_t> ranked(const SearchConditions& cond, const FtsClause& fts) {
    std::string sql = "SELECT p.id AS id FROM products p WHERE (" + cond.sql + ")";
    if (!fts.empty()) sql += " AND " + fts.sql;
    sql += std::string(SEARCH_RANK_ORDER);
    std::vector<SqlValue> values = cond.params;
    values.insert(values.end(), fts.params.begin(), fts.params.end());
    values.insert(values.end(), cond.rank_params.begin(), cond.rank_params.end());
    auto rows = sql_query_rows(*db_, sql, values);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error());
    std::vector<int64_t> ids;
    if (rows.ok())
      for (const auto& r : *rows) ids.push_back(r["id"].get<int64_t>());
    return ids;
  }

  testing_support::TempDir tmp_;
  std::unique_ptr<Db> db_;
};

TEST_F(LongCodeSearch, CodeTailFindsTheSameCardsInTheSameOrderAsTheWholeTerms) {
  auto column = [&](const char* sql) {
    std::vector<std::string> out;
    auto rows = sql_query_rows(*db_, sql);
    EXPECT_TRUE(rows.ok());
    for (const auto& r : *rows) out.push_back(r["v"].get<std::string>());
    return out;
  };
  std::vector<std::string> terms;
  for (const char* sql : {"SELECT code AS v FROM products WHERE id % 5 = 0",
                          "SELECT gtin AS v FROM products WHERE id % 5 = 1",
                          "SELECT barcode AS v FROM products WHERE id % 3 = 1 AND barcode != ''",
                          "SELECT barcode AS v FROM product_barcodes WHERE rowid % 3 = 0"}) {
    for (auto& t : column(sql)) terms.push_back(t);
  }
  // Prefixes that many cards share, a GTIN without its leading zero, and digits no card holds.
  for (std::string t : {"06221000", "062210071", "6221014100037", "1000000", "10000001", "99999999999", "0000012345"})
    terms.push_back(t);

  int narrowed = 0, with_matches = 0;
  for (const auto& term : terms) {
    for (const char* mode : {"start", "contains"}) {
      SearchConditions cond = search_term_conditions(term, mode);
      const FtsClause whole = fts_match_clause(cond.fts_terms, "p.id");
      const FtsClause used = search_prefilter(cond, "p.id");
      // The same page kind (ranked, or the short page without a pre-filter) and the same matches.
      EXPECT_EQ(used.empty(), whole.empty()) << term << " " << mode;
      const auto today = ranked(cond, whole);
      EXPECT_EQ(ranked(cond, used), today) << term << " " << mode;
      narrowed += cond.code_tail_suffices ? 1 : 0;
      with_matches += today.empty() ? 0 : 1;
    }
  }
  // The narrowed pre-filter was used, and on terms that found cards.
  EXPECT_GT(narrowed, 300);
  EXPECT_GT(with_matches, 300);
}

TEST(SearchPrefilter, OnlyLongDigitTermsAskForTheirTail) {
  struct Case {
    const char* term;
    bool narrowed;
  };
  const Case cases[] = {
      {"06225847217280", true},   // a GTIN
      {"12345678", true},         // the shortest code that counts as whole
      {"1234567", false},         // part of a code: the whole term is asked
      {"0622584721728A", false},  // not all digits
      {"06225847217280 ", false}, // a whole word with a space after it
      {"0622 5847217280", false}, // two words
      {"06225847%", false},       // a LIKE wildcard: no pre-filter at all
  };
  for (const auto& c : cases) {
    SearchConditions cond = search_term_conditions(c.term, "start");
    EXPECT_EQ(cond.code_tail_suffices, c.narrowed) << c.term;
  }
  SearchConditions gtin = search_term_conditions("06225847217280", "start");
  FtsClause clause = search_prefilter(gtin, "p.id");
  ASSERT_EQ(clause.params.size(), 1u);
  EXPECT_EQ(std::get<std::string>(clause.params[0]), R"("7217280")");
}

}  // namespace
}  // namespace kestov
