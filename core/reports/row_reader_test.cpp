/*
 * Checks the row reader against sql_query_rows on the same table, value by value, and then its
 * parameter binding and error results. The comparison takes its expected values from the other
 * query path, so a change to the shared conversions shows only where the two paths part.
 */
#include "core/reports/row_reader.h"

#include <gtest/gtest.h>

#include "core/reports/report_test_support.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

class RowReaderTest : public testing_support::ReportDb {};

// The reader must see every column exactly as sql_query_rows shows it.
TEST_F(RowReaderTest, ColumnsReadAsTheirJsonRows) {
  // A column declared without a type has no affinity, so each value keeps the storage class it was
  // inserted with.
  Exec("CREATE TABLE t (v)");
  // 1e999 overflows to infinity, and the cast of x'61ff62' makes a text with an invalid UTF-8 byte
  // between two letters.
  Exec("INSERT INTO t VALUES (12), (-7), (12.5), (12.0), (1e999), ('  5.5 '), ('abc'), (''), (NULL), (x'00ff'), "
       "('بنادول'), (CAST(x'61ff62' AS TEXT)), ('0x1A')");
  const char* sql = "SELECT v FROM t ORDER BY rowid";
  auto rows = sql_query_rows(db(), sql);
  ASSERT_TRUE(rows.ok());
  auto reader = RowReader::open(db(), sql);
  ASSERT_TRUE(reader.ok()) << reader.error();
  for (const Json& row : *rows) {
    auto more = reader->next();
    ASSERT_TRUE(more.ok() && *more);
    const Json& want = row["v"];
    EXPECT_EQ(reader->json(0).dump(), want.dump());
    EXPECT_EQ(reader->text(0), value_as_string(want)) << want.dump();
    EXPECT_EQ(reader->number(0), value_as_f64(want)) << want.dump();
  }
  auto end = reader->next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

TEST_F(RowReaderTest, BindsAndReportsErrors) {
  const std::vector<SqlValue> params{int64_t{2}, std::string("x"), 1.5, SqlNull{}};
  auto reader = RowReader::open(db(), "SELECT ? * 2, ? || 'y', ?, ? IS NULL", params);
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_TRUE(*reader->next());
  EXPECT_EQ(reader->json(0), 4);
  EXPECT_EQ(reader->text(1), "xy");
  EXPECT_EQ(reader->number(2), 1.5);
  EXPECT_EQ(reader->json(3), 1);
  // One placeholder and no values fails on the count check in open; the missing table below fails
  // earlier, while preparing.
  EXPECT_FALSE(RowReader::open(db(), "SELECT ?", {}).ok());
  EXPECT_FALSE(RowReader::open(db(), "SELECT * FROM no_such_table").ok());
}

}  // namespace
}  // namespace kestov
