/*
 * Checks the stored text of audit values, the change rows written for a list of codes, and how the
 * snapshot generation is read and bumped. The database tests share a fixture that opens a database
 * file in a temporary directory for each test. It also resets the clock afterwards, because the
 * generation test replaces it with a fixed time.
 */
#include "core/catalog/change_log.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/catalog/snapshot_gen.h"
#include "core/db/database.h"
#include "core/db/query.h"
#include "core/db/test_support.h"
#include "core/util/ids_clock.h"

namespace kestov {
namespace {

TEST(AuditValueText, StoredTexts) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {nullptr, ""},         {false, ""},      {0, ""},         {0.0, ""},           {"", ""},
      {true, "true"},        {2.5, "2.5"},     {-3, "-3"},      {"نص", "نص"},        {Json::array(), "[]"},
      {Json{{"b", 1}, {"a", {1, "x"}}}, R"({"b":1,"a":[1,"x"]})"}, {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_value_text(c.value), c.text) << c.value.dump();
}

class ChangeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = open_db(tmp_.file("kestov.db"));
    ASSERT_TRUE(r.ok()) << r.error();
    db_ = std::move(*r);
  }
  void TearDown() override { reset_clock_for_testing(); }
  // Declared before db_ because members are destroyed in reverse order: the connection goes first,
  // while its directory object still exists.
  testing_support::TempDir tmp_;
  std::unique_ptr<Db> db_;
};

TEST_F(ChangeLog, OneTimeForAllRowsOfACallAndCodesAsGiven) {
  const std::string codes[] = {"A", "", "A", " b "};
  ASSERT_TRUE(record_catalog_changes(*db_, codes).ok());
  auto rows = sql_query_rows(*db_, "SELECT code, ts FROM catalog_changes ORDER BY seq");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[1]["code"], "");
  EXPECT_EQ((*rows)[3]["code"], " b ");
  for (const auto& r : *rows) EXPECT_EQ(r["ts"], (*rows)[0]["ts"]);
  // The time has to be bound as a double, so that fractions of a second are not cut off.
  EXPECT_TRUE((*rows)[0]["ts"].is_number_float());
}

TEST_F(ChangeLog, GenerationIsKeptWhenPositiveAndReplacedOtherwise) {
  using namespace std::chrono;
  set_clock_for_testing([] { return system_clock::time_point(milliseconds(1700000000123)); });
  struct Case {
    const char* stored;  // null: no row
    int64_t expected;
  };
  // A missing row, zero, a negative number and a non-number all give the clock's milliseconds,
  // while 42 is kept although it is far behind the clock.
  const Case cases[] = {{nullptr, 1700000000123}, {"0", 1700000000123}, {"-5", 1700000000123},
                        {"soon", 1700000000123}, {"42", 42},            {"1699999999999", 1699999999999}};
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->exec("DELETE FROM meta WHERE k = 'snapshot_gen'").ok());
    if (c.stored) {
      ASSERT_TRUE(sql_execute(*db_, "INSERT INTO meta (k, v) VALUES ('snapshot_gen', ?)", {std::string(c.stored)}).ok());
    }
    auto gen = snapshot_generation(*db_);
    ASSERT_TRUE(gen.ok()) << gen.error();
    EXPECT_EQ(*gen, c.expected) << (c.stored ? c.stored : "no row");
    // Reading must also store the replacement: after "soon" the row holds 1700000000123.
    auto v = sql_query_one(*db_, "SELECT v FROM meta WHERE k = 'snapshot_gen'");
    EXPECT_EQ((**v)["v"], std::to_string(c.expected));
  }
  // The last case left 1699999999999 stored, so the bump is seen to move to the clock's time and
  // not merely to add one.
  auto bumped = bump_snapshot_generation(*db_);
  ASSERT_TRUE(bumped.ok());
  EXPECT_EQ(*bumped, 1700000000123);
}

}  // namespace
}  // namespace kestov
