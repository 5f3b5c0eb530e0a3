#include "core/db/wal_writes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "core/db/connection.h"
#include "core/db/query.h"
#include "core/db/test_support.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;

constexpr const char* INTACT = "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'";
constexpr int WRITE_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// The disk syncs that settled debts, and a disk that refuses them.
std::atomic<int> disk_syncs{0};
int counted_sync(int fd) {
  ++disk_syncs;
  return ::fdatasync(fd);
}
int refused_sync(int) {
  errno = EIO;
  return -1;
}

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

  void TearDown() override { set_wal_disk_sync(nullptr); }

  // Commits one row `v` under a hold; what it left owing goes to `debt`.
  void commit_held(const std::string& v, WalSyncDebt& debt, std::uint64_t& owing) {
    ASSERT_TRUE(db_->exec("BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(sql_execute(*db_, "INSERT INTO t (v) VALUES (?)", {v}).ok());
    WalSyncHold hold(db_->handle());
    ASSERT_TRUE(db_->exec("COMMIT").ok());
    debt = hold.debt();
    owing = hold.left_owing();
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

// A commit under a hold is readable by another connection at once, and its
// sync waits for its debt; one sync settles every commit owed by then.
TEST_F(WalWrites, AHeldCommitIsReadableAtOnceAndOneSyncSettlesEveryDebtOwed) {
  set_wal_disk_sync(counted_sync);
  disk_syncs = 0;
  WalSyncDebt first, second;
  std::uint64_t owing = 0;
  commit_held("a", first, owing);
  EXPECT_EQ(owing, 1u);
  commit_held("b", second, owing);
  EXPECT_TRUE(first.owed());
  EXPECT_TRUE(second.owed());
  EXPECT_EQ(disk_syncs, 0);
  auto reader = Db::open(tmp_.file("kestov.db"), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_EQ(count(**reader, "SELECT COUNT(*) FROM t"), 2);

  ASSERT_TRUE(first.settle().ok());
  EXPECT_EQ(disk_syncs, 1);
  ASSERT_TRUE(second.settle().ok());
  ASSERT_TRUE(first.settle().ok());
  EXPECT_EQ(disk_syncs, 1) << "a debt already covered was synced again";
  // Without a hold a commit syncs itself and owes nothing.
  ASSERT_TRUE(db_->exec("INSERT INTO t (v) VALUES ('c')").ok());
  EXPECT_EQ(disk_syncs, 1);
}

// Once the WAL starts over, the engine syncs its new header before the frames
// that follow it: that sync is made at once even under a hold, and only the
// commit's own is left owing.
TEST_F(WalWrites, TheHeaderOfAWalStartingOverIsSyncedAtOnce) {
  WalSyncDebt debt;
  std::uint64_t owing = 0;
  commit_held("a", debt, owing);
  EXPECT_EQ(owing, 1u);
  ASSERT_TRUE(debt.settle().ok());
  ASSERT_TRUE(db_->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
  ASSERT_EQ(fs::file_size(tmp_.file("kestov.db-wal")), 0u);
  commit_held("b", debt, owing);
  EXPECT_EQ(owing, 1u);
  ASSERT_TRUE(debt.settle().ok());
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM t"), 2);
}

// A disk that refuses the sync fails the debt, every later settle of it, and
// the hold from then on: each commit syncs itself again, as the engine's do.
TEST_F(WalWrites, ARefusedSyncFailsItsDebtAndLaterCommitsSyncThemselves) {
  set_wal_disk_sync(refused_sync);
  WalSyncDebt debt;
  std::uint64_t owing = 0;
  commit_held("a", debt, owing);
  ASSERT_TRUE(debt.owed());
  Status settled = debt.settle();
  ASSERT_FALSE(settled.ok());
  EXPECT_NE(settled.error().find("disk I/O error"), std::string::npos) << settled.error();
  EXPECT_FALSE(debt.settle().ok());

  set_wal_disk_sync(nullptr);
  commit_held("b", debt, owing);
  EXPECT_EQ(owing, 0u);
  EXPECT_FALSE(debt.owed());
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM t"), 2);
}

}  // namespace
}  // namespace kestov
