/*
 * Checks the SQL text helpers in two ways: by comparing the produced strings and values directly,
 * and by passing quoted texts to a real SQLite engine and reading them back. The engine tests
 * share a fixture that opens a new in-memory database for each test, so tables made in one are not
 * seen by another.
 */
#include "core/db/sql_text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestov {
namespace {

// A private in-memory database, to check that the engine reads our quoting back.
class Engine : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override { sqlite3_close(db_); }

  // The single text the statement yields; "<error>" when it does not run.
  std::string one_text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    // On a failed prepare SQLite sets the statement to null, so the early return leaves nothing to
    // finalize.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "<error>";
    std::string out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW) {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // A NULL column comes back as a null pointer, which must not be assigned to a std::string.
      out = p ? p : "";
    }
    sqlite3_finalize(st);
    return out;
  }

  void exec(const std::string& sql) {
    // A fatal assertion needs a function that returns void; it ends this helper, not the test that
    // called it.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(Engine, SqlLiteralsReadBackAsTheQuotedText) {
  const std::vector<std::string> texts = {"O'Brien", "", "'", "'); DROP TABLE x; --", "\u062F'\u0648"};
  auto literals = quote_sql_literals(texts);
  ASSERT_EQ(literals.size(), texts.size());
  EXPECT_EQ(literals[0], "'O''Brien'");
  EXPECT_EQ(literals[1], "''");
  EXPECT_EQ(literals[2], "''''");
  for (size_t i = 0; i < texts.size(); ++i) {
    // Had a quote inside the text ended the literal early, the engine would return a shorter text
    // or "<error>".
    EXPECT_EQ(one_text("SELECT " + literals[i]), texts[i]);
  }
}

TEST_F(Engine, FtsTermsMatchOperatorsAndQuotesAsText) {
  exec("CREATE VIRTUAL TABLE t USING fts5(txt, tokenize = 'trigram')");
  exec("INSERT INTO t(txt) VALUES ('amox-clav 5\"x* FLOOR item'), ('other')");
  const std::vector<std::string> terms = {"ox-cl", "5\"x*", "OOR", "NOT"};
  auto quoted = quote_fts_terms(terms);
  EXPECT_EQ(quoted[1], "\"5\"\"x*\"");
  const char* expected[] = {"amox-clav 5\"x* FLOOR item", "amox-clav 5\"x* FLOOR item",
                            "amox-clav 5\"x* FLOOR item", "<none>"};
  for (size_t i = 0; i < terms.size(); ++i) {
    EXPECT_EQ(one_text("SELECT txt FROM t WHERE t MATCH " + sql_literal(quoted[i])), expected[i])
        << terms[i];
  }
}

TEST(SqlText, SetKeysAreQuotedInAnyOrder) {
  std::unordered_map<std::string, int> codes = {{"A'1", 1}, {"B", 2}};
  auto literals = quote_set_as_sql_literals(codes);
  // The map's order is unspecified, so the literals are compared as a set.
  std::unordered_set<std::string> got(literals.begin(), literals.end());
  EXPECT_EQ(got, (std::unordered_set<std::string>{"'A''1'", "'B'"}));
}

TEST(SqlText, TermsOfThreeCharsCountCharactersNotBytes) {
  // The last word has four bytes but two characters, so counting bytes would wrongly keep it.
  const std::vector<std::string> words = {"ab", "\u062F\u0648\u0627", "abc", "", "\u062F\u0648"};
  auto kept = terms_of_three_chars(words);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], "\u062F\u0648\u0627");  // six bytes, three characters
  EXPECT_EQ(kept[1], "abc");
  EXPECT_EQ(kept[0].data(), words[1].data());  // a view, not a copy
}

TEST(SqlText, TextParamsHoldTheirOwnCopy) {
  std::string s = "abc";
  SqlValue a = sql_text_param_str(s);
  // Changing the source afterwards shows that the parameter does not refer to it.
  s[0] = 'x';
  EXPECT_EQ(std::get<std::string>(a), "abc");
  EXPECT_EQ(std::get<std::string>(sql_text_param("q")), "q");
}

TEST(SqlText, IdsAsParamsTruncateAndSaturate) {
  const std::vector<Json> rows = {
      {{"id", "42"}}, {{"id", 3.9}}, {{"name", "no id"}}, {{"id", nullptr}}, {{"id", 1e30}},
      {{"id", -1e30}}, {{"id", "abc"}}, {{"id", -2.7}},
  };
  // The missing id, the null and "abc" all give 0, and 3.9 and -2.7 lose their fraction toward
  // zero.
  const int64_t expected[] = {42, 3, 0, 0, std::numeric_limits<int64_t>::max(),
                              std::numeric_limits<int64_t>::min(), 0, -2};
  auto params = ids_as_params(rows);
  ASSERT_EQ(params.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(std::holds_alternative<int64_t>(params[i])) << i;
    EXPECT_EQ(std::get<int64_t>(params[i]), expected[i]) << rows[i].dump();
  }
}

TEST(SqlText, NumericIdsKeepOnlyPlainDigitTexts) {
  const std::vector<Json> values = {12,  "13", "14a", "-5", 7.5,   nullptr,
                                    "",  " 8", "+9",  true, "007", "12345678901234567890"};
  // "007" is read as 7, and the 20-digit text exceeds the 64-bit limit and gives 0. The other
  // values fail on a letter, sign, point, space or empty text.
  EXPECT_EQ(numeric_ids(values), (std::vector<int64_t>{12, 13, 7, 0}));
}

TEST(InListText, EveryMarkerBecomesThePlaceholders) {
  struct Case {
    const char* sql;
    std::size_t n;
    const char* expected;
  } cases[] = {
      {"a IN ({ph})", 3, "a IN (?,?,?)"},
      {"a IN ({ph}) OR b IN ({ph})", 2, "a IN (?,?) OR b IN (?,?)"},
      {"a IN ({ph})", 0, "a IN ()"},
  };
  for (const Case& c : cases) EXPECT_EQ(sql_expand_in_list(c.sql, c.n), c.expected) << c.sql;
}

}  // namespace
}  // namespace kestov
