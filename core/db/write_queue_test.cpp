#include "core/db/write_queue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <latch>
#include <vector>

#include "core/db/query.h"
#include "core/db/test_support.h"
#include "core/db/wal_writes.h"

namespace kestov {
namespace {

using Kind = WriteEnd::Kind;

// A call made of a function; its end is kept for the test to read.
class TestCall : public WriteCall {
 public:
  explicit TestCall(std::function<bool(Db&)> body, bool gone = false) : body_(std::move(body)), gone_(gone) {}
  bool withdrawn() const override { return gone_; }
  bool run(Db& db) override { return body_(db); }
  void finish(const WriteEnd& end) override { ended_.set_value(end); }
  WriteEnd end() { return told_.get(); }
  bool told_within(std::chrono::milliseconds wait) { return told_.wait_for(wait) == std::future_status::ready; }

 private:
  std::function<bool(Db&)> body_;
  bool gone_;
  std::promise<WriteEnd> ended_;
  std::future<WriteEnd> told_ = ended_.get_future();
};

// A disk whose syncs wait until the test lets them through.
std::atomic<bool> disk_held{false};
int held_sync(int fd) {
  disk_held.wait(true);
  return ::fdatasync(fd);
}
int refused_sync(int) {
  errno = EIO;
  return -1;
}

class WriteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = DbPool::open(tmp_.file("kestov.db"));
    ASSERT_TRUE(pool.ok()) << pool.error();
    pool_ = std::move(*pool);
    queue_ = std::make_unique<WriteQueue>(pool_->writer);
  }
  void TearDown() override {
    queue_.reset();
    set_wal_disk_sync(nullptr);
  }

  // A call that stores the key `k`, then keeps it or fails as told.
  static std::function<bool(Db&)> put(std::string k, bool keep = true) {
    return [k, keep](Db& db) {
      EXPECT_TRUE(sql_execute(db, "INSERT INTO meta (k, v) VALUES (?, '1')", {k}).ok());
      return keep;
    };
  }

  // Submits `calls` so that they form one group: a first call holds the
  // writer until they are all queued.
  void submit_as_one_group(const std::vector<std::shared_ptr<TestCall>>& calls) {
    std::latch running(1), queued(1);
    auto holder = std::make_shared<TestCall>([&](Db&) {
      running.count_down();
      queued.wait();
      return true;
    });
    queue_->submit(holder);
    running.wait();
    for (const auto& c : calls) queue_->submit(c);
    const uint64_t before = queue_->groups();
    queued.count_down();
    holder->end();
    for (const auto& c : calls) ends_.push_back(c->end());
    EXPECT_EQ(queue_->groups(), before + 2) << "the calls did not form one group";
  }

  bool stored(const std::string& k) {
    std::lock_guard lock(pool_->writer.mu);
    return *sql_query_scalar(*pool_->writer.db, "SELECT COUNT(*) FROM meta WHERE k = ?", {k}) == 1;
  }

  testing_support::TempDir tmp_;
  std::unique_ptr<DbPool> pool_;
  std::unique_ptr<WriteQueue> queue_;
  std::vector<WriteEnd> ends_;
};

TEST_F(WriteQueueTest, OnlyTheFailingCallsOfAGroupAreRolledBack) {
  std::vector<std::shared_ptr<TestCall>> calls = {
      std::make_shared<TestCall>(put("a")),
      std::make_shared<TestCall>(put("b", /*keep=*/false)),  // fails after writing
      std::make_shared<TestCall>([](Db& db) -> bool {
        (void)sql_execute(db, "INSERT INTO meta (k, v) VALUES ('c', '1')");
        throw std::runtime_error("boom");
      }),
      std::make_shared<TestCall>(put("d"), /*gone=*/true),  // its client left: never runs
      std::make_shared<TestCall>([](Db& db) {
        // Sees what the calls before it in the group kept, and nothing else.
        auto a = sql_query_scalar(db, "SELECT COUNT(*) FROM meta WHERE k IN ('a', 'b', 'c', 'd')");
        EXPECT_EQ(*a, 1);
        return sql_execute(db, "INSERT INTO meta (k, v) VALUES ('e', '1')").ok();
      }),
  };
  submit_as_one_group(calls);
  ASSERT_EQ(ends_.size(), 5u);
  EXPECT_EQ(ends_[0].kind, Kind::kKept);
  EXPECT_EQ(ends_[0].changes, 1);
  EXPECT_EQ(ends_[1].kind, Kind::kRolledBack);
  EXPECT_EQ(ends_[2].kind, Kind::kThrew);
  EXPECT_EQ(ends_[2].error, "boom");
  EXPECT_EQ(ends_[3].kind, Kind::kWithdrawn);
  EXPECT_EQ(ends_[4].kind, Kind::kKept);
  const std::pair<const char*, bool> kept[] = {{"a", true}, {"b", false}, {"c", false}, {"d", false}, {"e", true}};
  for (auto [k, want] : kept) {
    EXPECT_EQ(stored(k), want) << k;
  }
}

TEST_F(WriteQueueTest, AFailedCommitFailsEveryCallOfTheGroup) {
  std::vector<std::shared_ptr<TestCall>> calls = {
      std::make_shared<TestCall>(put("a")),
      std::make_shared<TestCall>(put("b", /*keep=*/false)),
      std::make_shared<TestCall>([](Db& db) {
        // Turns the group's COMMIT into a rollback.
        sqlite3_commit_hook(db.handle(), [](void*) { return 1; }, nullptr);
        return true;
      }),
  };
  submit_as_one_group(calls);
  for (const auto& end : ends_) {
    EXPECT_EQ(end.kind, Kind::kCommitFailed);
    EXPECT_FALSE(end.error.empty());
  }
  {
    std::lock_guard lock(pool_->writer.mu);
    sqlite3_commit_hook(pool_->writer.db->handle(), nullptr, nullptr);
  }
  EXPECT_FALSE(stored("a"));
  // The writer goes on with the next group.
  auto next = std::make_shared<TestCall>(put("z"));
  queue_->submit(next);
  EXPECT_EQ(next->end().kind, Kind::kKept);
  EXPECT_TRUE(stored("z"));
}

TEST_F(WriteQueueTest, ATransactionLostInsideACallFailsItsGroupSoFarAndTheRestGoesOn) {
  std::vector<std::shared_ptr<TestCall>> calls = {
      std::make_shared<TestCall>(put("a")),
      // What the engine does on a full disk: the whole transaction is rolled back.
      std::make_shared<TestCall>([](Db& db) { return db.exec("ROLLBACK").ok() && false; }),
      std::make_shared<TestCall>(put("c")),
  };
  submit_as_one_group(calls);
  EXPECT_EQ(ends_[0].kind, Kind::kCommitFailed);
  EXPECT_EQ(ends_[1].kind, Kind::kCommitFailed);
  EXPECT_EQ(ends_[2].kind, Kind::kKept);
  EXPECT_FALSE(stored("a"));
  EXPECT_TRUE(stored("c"));
}

TEST_F(WriteQueueTest, ALockedDatabaseFailsTheGroupAtBegin) {
  auto other = DbPool::open(tmp_.file("kestov.db"));
  ASSERT_TRUE(other.ok());
  Db& blocker = *(*other)->writer.db;
  sqlite3_busy_timeout(blocker.handle(), 0);
  ASSERT_TRUE(blocker.exec("BEGIN IMMEDIATE").ok());
  {
    std::lock_guard lock(pool_->writer.mu);
    sqlite3_busy_timeout(pool_->writer.db->handle(), 10);
  }
  auto call = std::make_shared<TestCall>(put("a"));
  queue_->submit(call);
  WriteEnd end = call->end();
  EXPECT_EQ(end.kind, Kind::kBeginFailed);
  EXPECT_NE(end.error.find("locked"), std::string::npos) << end.error;
  ASSERT_TRUE(blocker.exec("ROLLBACK").ok());
}

// A long call has a transaction of its own: the calls queued before it have
// committed when it runs, it runs in no savepoint, its failure takes only its
// own changes, and the calls queued after it make the next group.
TEST_F(WriteQueueTest, ALongCallHasATransactionOfItsOwn) {
  class LongCall : public TestCall {
   public:
    using TestCall::TestCall;
    bool runs_alone() const override { return true; }
  };
  auto other = Db::open(tmp_.file("kestov.db"), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(other.ok()) << other.error();
  std::latch running(1), queued(1);
  auto holder = std::make_shared<TestCall>([&](Db&) {
    running.count_down();
    queued.wait();
    return true;
  });
  bool saw_a_committed = false, in_savepoint = true;
  auto a = std::make_shared<TestCall>(put("a"));
  auto b = std::make_shared<TestCall>(put("b"));
  auto c = std::make_shared<TestCall>(put("c"));
  auto long_call = std::make_shared<LongCall>([&](Db& db) {
    saw_a_committed = *sql_query_scalar(**other, "SELECT COUNT(*) FROM meta WHERE k IN ('a', 'b')") == 2;
    in_savepoint = db.exec("RELEASE call").ok();
    (void)put("long")(db);
    return false;
  });
  queue_->submit(holder);
  running.wait();
  const uint64_t before = queue_->groups();
  for (const auto& call : std::vector<std::shared_ptr<TestCall>>{a, b, long_call, c}) queue_->submit(call);
  queued.count_down();
  EXPECT_EQ(c->end().kind, Kind::kKept);
  EXPECT_EQ(a->end().kind, Kind::kKept);
  EXPECT_EQ(b->end().kind, Kind::kKept);
  EXPECT_EQ(long_call->end().kind, Kind::kRolledBack);
  EXPECT_TRUE(saw_a_committed) << "the long call shared a transaction with the calls before it";
  EXPECT_FALSE(in_savepoint);
  // The holder's group, then a and b, the long call alone, and c.
  EXPECT_EQ(queue_->groups(), before + 4);
  const std::pair<const char*, bool> kept[] = {{"a", true}, {"b", true}, {"long", false}, {"c", true}};
  for (auto [k, want] : kept) EXPECT_EQ(stored(k), want) << k;
}

// A call told slowly how it ended (its answer, its events) does not hold the
// writer: the next call runs and commits meanwhile, and is told after it.
TEST_F(WriteQueueTest, TellingACallHowItEndedDoesNotHoldTheWriter) {
  class SlowToTell : public TestCall {
   public:
    using TestCall::TestCall;
    void finish(const WriteEnd& end) override {
      told_.wait();
      TestCall::finish(end);
    }
    std::latch told_{1};
  };
  auto slow = std::make_shared<SlowToTell>(put("a"));
  std::atomic<bool> next_ran{false};
  auto next = std::make_shared<TestCall>([&](Db& db) {
    next_ran = true;
    return put("b")(db);
  });
  queue_->submit(slow);
  queue_->submit(next);
  for (int i = 0; i < 500 && !(next_ran && stored("b")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(next_ran);
  EXPECT_TRUE(stored("b")) << "the next call did not commit while the first was being told";
  slow->told_.count_down();
  EXPECT_EQ(slow->end().kind, Kind::kKept);
  EXPECT_EQ(next->end().kind, Kind::kKept);
}

// A group's commit is readable before the disk has synced it, but none of
// its calls is told of it until the disk has.
TEST_F(WriteQueueTest, ACallIsToldOnlyOnceTheDiskHasSyncedItsCommit) {
  disk_held = true;
  set_wal_disk_sync(held_sync);
  auto call = std::make_shared<TestCall>(put("a"));
  queue_->submit(call);
  for (int i = 0; i < 500 && !stored("a"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stored("a"));
  EXPECT_FALSE(call->told_within(std::chrono::milliseconds(200))) << "told before the disk synced";
  disk_held = false;
  disk_held.notify_all();
  EXPECT_EQ(call->end().kind, Kind::kKept);
}

// A commit the disk will not sync is told as failed; after it each commit
// syncs itself, so the next call is told as kept only once it is on disk.
TEST_F(WriteQueueTest, ACommitTheDiskWouldNotSyncIsToldAsFailed) {
  set_wal_disk_sync(refused_sync);
  auto refused = std::make_shared<TestCall>(put("a"));
  queue_->submit(refused);
  const WriteEnd end = refused->end();
  EXPECT_EQ(end.kind, Kind::kCommitFailed);
  EXPECT_NE(end.error.find("disk I/O error"), std::string::npos) << end.error;
  auto next = std::make_shared<TestCall>(put("b"));
  queue_->submit(next);
  EXPECT_EQ(next->end().kind, Kind::kKept);
  EXPECT_TRUE(stored("b"));
}

TEST_F(WriteQueueTest, CallsQueuedAtShutdownAreStillRun) {
  auto call = std::make_shared<TestCall>(put("a"));
  queue_->submit(call);
  queue_.reset();
  EXPECT_EQ(call->end().kind, Kind::kKept);
  EXPECT_TRUE(stored("a"));
}

// The writer's commits leave the WAL to the queue's checkpoint thread: once a
// commit passes the engine's mark and nothing waits after it, the pages reach
// the database file without any checkpoint on the writer, and the writer
// checkpoints again by itself once the queue has gone.
TEST_F(WriteQueueTest, TheWalIsCopiedIntoTheDatabaseFileOffTheWriter) {
  namespace fs = std::filesystem;
  const std::string file = tmp_.file("kestov.db");
  const auto size_before = fs::file_size(file);
  const std::string big(6 << 20, 'x');  // more pages than the engine's mark
  auto call = std::make_shared<TestCall>([&](Db& db) {
    return sql_execute(db, "INSERT INTO meta (k, v) VALUES ('big', ?)", {big}).ok();
  });
  queue_->submit(call);
  ASSERT_EQ(call->end().kind, Kind::kKept);
  for (int i = 0; i < 200 && queue_->checkpoints() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(queue_->checkpoints(), 1u);
  EXPECT_GT(fs::file_size(file), size_before + big.size()) << "the WAL was not copied back";

  // Without the queue the writer's own checkpoint is back.
  queue_.reset();
  std::lock_guard lock(pool_->writer.mu);
  Db& db = *pool_->writer.db;
  ASSERT_TRUE(sql_execute(db, "DELETE FROM meta WHERE k = 'big'").ok());
  ASSERT_TRUE(sql_execute(db, "INSERT INTO meta (k, v) VALUES ('big2', ?)", {big}).ok());
  auto pages = sql_query_scalar(db, "PRAGMA wal_autocheckpoint");
  ASSERT_TRUE(pages.ok());
  EXPECT_EQ(*pages, WriteQueue::ENGINE_CHECKPOINT_FRAMES);
}

}  // namespace
}  // namespace kestov
