#include "core/db/wal_writes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/db/connection.h"
#include "core/db/query.h"
#include "core/db/test_support.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;

constexpr const char* INTACT = "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'";
constexpr int WRITE_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

class WalWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Db::open(tmp_.file("kestov.db"), WRITE_FLAGS, WAL_GATHERING_LAYER);
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0; "
                          "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)")
                    .ok());
  }

  int64_t count(Db& db, const std::string& sql) {
    auto n = sql_query_scalar(db, sql);
    EXPECT_TRUE(n.ok()) << sql << ": " << n.error();
    return n.ok() ? *n : -1;
  }

  testing_support::TempDir tmp_;
  std::unique_ptr<Db> db_;
};

// Each commit's pages are in the WAL file on disk when its COMMIT returns: a
// copy of the files taken then, with the connection still open and nothing
// checkpointed, holds every committed row.
TEST_F(WalWrites, ACommitIsInTheWalFileWhenItReturns) {
  for (int n = 0; n < 30; ++n) {
    ASSERT_TRUE(db_->exec("BEGIN IMMEDIATE").ok());
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(sql_execute(*db_, "INSERT INTO t (v) VALUES (?)", {std::string(200, char('a' + n % 26))}).ok());
    }
    ASSERT_TRUE(db_->exec("COMMIT").ok());
  }
  testing_support::TempDir copy;
  fs::copy_file(tmp_.file("kestov.db"), copy.file("kestov.db"));
  fs::copy_file(tmp_.file("kestov.db-wal"), copy.file("kestov.db-wal"));
  auto copied = Db::open(copy.file("kestov.db"), WRITE_FLAGS);
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(count(**copied, "SELECT COUNT(*) FROM t"), 30 * 40);
  EXPECT_EQ(count(**copied, INTACT), 1);
}

// A transaction larger than the page cache writes pages to the WAL before it
// commits and reads them back from there: it sees its own rows, and after
// the commit another connection sees them too.
TEST_F(WalWrites, ATransactionReadsBackThePagesItSpilled) {
  ASSERT_TRUE(db_->exec("PRAGMA cache_size=10").ok());
  ASSERT_TRUE(db_->exec("BEGIN IMMEDIATE").ok());
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(sql_execute(*db_, "INSERT INTO t (v) VALUES (?)", {std::to_string(i) + std::string(500, 'x')}).ok());
  }
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM t"), 3000);
  EXPECT_EQ(count(*db_, "SELECT SUM(CAST(v AS INTEGER)) FROM t"), 2999 * 3000 / 2);
  ASSERT_TRUE(db_->exec("COMMIT").ok());
  auto reader = Db::open(tmp_.file("kestov.db"), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_EQ(count(**reader, "SELECT SUM(CAST(v AS INTEGER)) FROM t"), 2999 * 3000 / 2);
  ASSERT_TRUE(db_->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
  EXPECT_EQ(fs::file_size(tmp_.file("kestov.db-wal")), 0u);
  EXPECT_EQ(count(*db_, INTACT), 1);
}

}  // namespace
}  // namespace kestov
