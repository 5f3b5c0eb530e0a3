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
