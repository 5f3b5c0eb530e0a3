#include "core/db/query.h"

#include <gtest/gtest.h>

#include "core/db/database.h"
#include "core/db/test_support.h"

namespace kestov {
namespace {

class Query : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(r.ok()) << r.error();
    db_ = std::move(*r);
    ASSERT_TRUE(db_->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, qty REAL, b BLOB)").ok());
  }
  Db& db() { return *db_; }
  std::unique_ptr<Db> db_;
};

TEST_F(Query, RowsMapCellsByStorageClass) {
  ASSERT_TRUE(sql_execute(db(), "INSERT INTO t VALUES (5, 'a', 5.0, x'00')").ok());
  ASSERT_TRUE(sql_execute(db(), "INSERT INTO t VALUES (-7, NULL, 1e999, NULL)").ok());
  auto rows = sql_query_rows(db(), "SELECT id, name, qty, b FROM t ORDER BY id DESC");
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].dump(), R"({"id":5,"name":"a","qty":5.0,"b":null})");
  EXPECT_TRUE((*rows)[0]["id"].is_number_integer());
  EXPECT_TRUE((*rows)[0]["qty"].is_number_float());
  // An infinite REAL and a NULL both come back as null; negatives stay negative.
  EXPECT_EQ((*rows)[1].dump(), R"({"id":-7,"name":null,"qty":null,"b":null})");
}

TEST_F(Query, DuplicateColumnNamesKeepFirstPositionAndLastValue) {
  auto row = sql_query_one(db(), "SELECT 1 AS a, 3 AS c, 2 AS a");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ((*row)->dump(), R"({"a":2,"c":3})");
}

TEST_F(Query, InvalidUtf8IsReplaced) {
  auto row = sql_query_one(db(), "SELECT CAST(x'61ff62' AS TEXT) AS s");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ((**row)["s"].get<std::string>(), "a\xEF\xBF\xBD" "b");
}

TEST_F(Query, EmptyResultsAndFirstRow) {
  auto rows = sql_query_rows(db(), "SELECT * FROM t");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  auto none = sql_query_one(db(), "SELECT * FROM t");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto first = sql_query_one(db(), "SELECT 1 AS n UNION ALL SELECT 2");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((**first)["n"], 1);
}

TEST_F(Query, ScalarReadsTheFirstValueAsANumber) {
  struct Case { const char* sql; int64_t want; };
  const Case cases[] = {
      {"SELECT COUNT(*) FROM (SELECT 1 UNION ALL SELECT 2)", 2},
      {"SELECT NULL", 0},
      {"SELECT 'abc'", 0},
      {"SELECT '12'", 12},
      {"SELECT 2.9", 2},
      {"SELECT -2.9", -2},
      {"SELECT 1e30", INT64_MAX},
      {"SELECT 1 WHERE 0", 0},
  };
  for (const auto& c : cases) {
    auto r = sql_query_scalar(db(), c.sql);
    ASSERT_TRUE(r.ok()) << c.sql;
    EXPECT_EQ(*r, c.want) << c.sql;
  }
}

TEST_F(Query, ExecuteReturnsLastInsertRowid) {
  auto none = sql_execute(db(), "UPDATE t SET name = 'x'");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  auto id = sql_execute(db(), "INSERT INTO t (name) VALUES (?)", {std::string("a")});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 1);
  auto id2 = sql_execute(db(), "INSERT INTO t (id, name) VALUES (40, ?)", {std::string("b")});
  EXPECT_EQ(*id2, 40);
  // An UPDATE leaves the last-insert rowid as it was.
  auto upd = sql_execute(db(), "UPDATE t SET name = 'c' WHERE id = 1");
  ASSERT_TRUE(upd.ok());
  EXPECT_EQ(*upd, 40);
  auto changed = sql_execute_changes(db(), "UPDATE t SET name = 'd'");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 2);
}

TEST_F(Query, ErrorTexts) {
  auto select = sql_execute(db(), "SELECT 1");
  ASSERT_FALSE(select.ok());
  EXPECT_EQ(select.error(), "Execute returned results - did you mean to call query?");

  auto count = sql_query_rows(db(), "SELECT ?, ?", {int64_t{1}, int64_t{2}, int64_t{3}});
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error(), "Wrong number of parameters passed to query. Got 3, needed 2");

  auto missing = sql_query_rows(db(), "SELECT * FROM nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no such table: nowhere");

  ASSERT_TRUE(db().exec("CREATE TABLE u (code TEXT UNIQUE)").ok());
  ASSERT_TRUE(sql_execute(db(), "INSERT INTO u VALUES ('a')").ok());
  auto dup = sql_execute(db(), "INSERT INTO u VALUES ('a')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: u.code");
  // The connection stays usable after each failure.
  EXPECT_TRUE(sql_query_scalar(db(), "SELECT 1").ok());

  // Each failure carries its kind from here: a schema that is not there is
  // the database failing (the call can be done later); a value the engine
  // refuses is the host failing; the engine never refuses as a handler does.
  EXPECT_EQ(missing.kind(), ErrorKind::Unavailable);
  EXPECT_EQ(dup.kind(), ErrorKind::Internal);
  EXPECT_EQ(count.kind(), ErrorKind::Internal);
  ASSERT_TRUE(db().exec("PRAGMA query_only = 1").ok());
  auto read_only = sql_execute(db(), "INSERT INTO u VALUES ('b')");
  ASSERT_FALSE(read_only.ok());
  EXPECT_EQ(read_only.kind(), ErrorKind::Unavailable) << read_only.error();
  ASSERT_TRUE(db().exec("PRAGMA query_only = 0").ok());
}

// A write the disk has no room for marks the file write-blocked for every
// connection that shares its values, until a commit clears it (the writer
// queue does that).
TEST_F(Query, AFullDiskMarksTheFileWriteBlocked) {
  ASSERT_TRUE(db().exec("CREATE TABLE big (v BLOB)").ok());
  auto pages = sql_query_scalar(db(), "PRAGMA page_count");
  ASSERT_TRUE(pages.ok());
  ASSERT_TRUE(db().exec(("PRAGMA max_page_count = " + std::to_string(*pages)).c_str()).ok());
  EXPECT_FALSE(db().shared().write_blocked());
  auto full = sql_execute(db(), "INSERT INTO big VALUES (zeroblob(100000))");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.kind(), ErrorKind::Unavailable) << full.error();
  EXPECT_TRUE(db().shared().write_blocked());
}

TEST_F(Query, BindsEveryKind) {
  auto row = sql_query_one(db(), "SELECT typeof(?1) AS a, typeof(?2) AS b, typeof(?3) AS c, typeof(?4) AS d, typeof(?5) AS e, length(?5) AS n",
                           {SqlNull{}, int64_t{1}, 1.5, std::string("x"), SqlBlob{}});
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ((*row)->dump(), R"({"a":"null","b":"integer","c":"real","d":"text","e":"blob","n":0})");
}

TEST_F(Query, InListRunsOneStatementPerChunk) {
  std::vector<SqlValue> values;
  for (int64_t i = 0; i < 12001; ++i) values.emplace_back(i);
  ASSERT_TRUE(db().exec("CREATE TABLE n (v INTEGER)").ok());
  ASSERT_TRUE(db().exec("WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 20000) INSERT INTO n SELECT i FROM c").ok());
  // Each chunk counts the list values it bound, between the leading and trailing values.
  auto rows = sql_query_in_list(db(), "SELECT COUNT(*) AS k, MAX(v) AS mx FROM n WHERE v > ? AND v IN ({ph}) AND v < ?",
                                {int64_t{-1}}, values, {int64_t{100000}});
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(Json(*rows).dump(), R"([{"k":5000,"mx":4999},{"k":5000,"mx":9999},{"k":2001,"mx":12000}])");

  auto empty = sql_query_in_list(db(), "SELECT * FROM nowhere WHERE v IN ({ph})", {}, {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto bad = sql_query_in_list(db(), "SELECT * FROM nowhere WHERE v IN ({ph})", {}, {int64_t{1}}, {});
  EXPECT_FALSE(bad.ok());
}

TEST_F(Query, Placeholders) {
  EXPECT_EQ(sql_placeholders(0), "");
  EXPECT_EQ(sql_placeholders(1), "?");
  EXPECT_EQ(sql_placeholders(3), "?,?,?");
}

TEST_F(Query, JsonToSqlValue) {
  EXPECT_TRUE(std::holds_alternative<SqlNull>(json_to_sql_value(Json())));
  EXPECT_EQ(std::get<int64_t>(json_to_sql_value(Json(true))), 1);
  EXPECT_EQ(std::get<int64_t>(json_to_sql_value(Json(12.0))), 12);
  EXPECT_EQ(std::get<double>(json_to_sql_value(Json(12.5))), 12.5);
  EXPECT_EQ(std::get<double>(json_to_sql_value(Json(1e16))), 1e16);
  EXPECT_EQ(std::get<double>(json_to_sql_value(Json(UINT64_MAX))), 18446744073709551616.0);
  EXPECT_EQ(std::get<std::string>(json_to_sql_value(Json::parse(R"({"a":[1]})"))), R"({"a":[1]})");
}

TEST_F(Query, StatementCacheReusesAndEvicts) {
  auto prepared_since = [&, base = db().prepares()]() mutable {
    auto n = db().prepares() - base;
    base = db().prepares();
    return n;
  };
  auto value_of = [](CachedStmt& s) {
    EXPECT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
    return sqlite3_column_int64(s.get(), 0);
  };
  // The same text again and again is parsed once.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(*sql_query_scalar(db(), "SELECT 7"), 7);
  EXPECT_EQ(prepared_since(), 1u);

  // A text in use is lent once: a nested use of it gets a statement of its
  // own, which the cache does not keep; the lent one comes back and serves.
  {
    auto outer = db().prepare_cached("SELECT 7");
    auto inner = db().prepare_cached("SELECT 7");
    ASSERT_TRUE(outer.ok() && inner.ok());
    EXPECT_NE(outer->get(), inner->get());
    EXPECT_EQ(value_of(*inner), 7);
    EXPECT_EQ(value_of(*outer), 7);
  }
  EXPECT_EQ(prepared_since(), 1u);
  EXPECT_EQ(*sql_query_scalar(db(), "SELECT 7"), 7);
  EXPECT_EQ(prepared_since(), 0u);

  // More texts than the cache holds while one is lent: the least recently
  // used go, the lent one stays valid and is kept when given back.
  {
    auto held = db().prepare_cached("SELECT 7");
    ASSERT_TRUE(held.ok());
    for (std::size_t i = 0; i <= Db::STATEMENT_CACHE_SIZE; ++i)
      EXPECT_EQ(*sql_query_scalar(db(), "SELECT " + std::to_string(100 + i)), int64_t(100 + i));
    EXPECT_EQ(value_of(*held), 7);
  }
  prepared_since();
  EXPECT_EQ(*sql_query_scalar(db(), "SELECT 7"), 7);
  EXPECT_EQ(*sql_query_scalar(db(), "SELECT " + std::to_string(100 + Db::STATEMENT_CACHE_SIZE)),
            int64_t(100 + Db::STATEMENT_CACHE_SIZE));
  EXPECT_EQ(prepared_since(), 0u);
  EXPECT_EQ(*sql_query_scalar(db(), "SELECT 100"), 100);
  EXPECT_EQ(prepared_since(), 1u);
}

}  // namespace
}  // namespace kestov
