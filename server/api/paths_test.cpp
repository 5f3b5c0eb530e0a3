/*
 * Exercises the reader pool, the writer transaction, the data version, the realtime channel and
 * server state creation against real databases in temporary folders. Most tests share a fixture
 * that builds a new state for each test, then reach into its pool, counters and maps to set up the
 * situation they need. Tests that inspect the writer directly take its mutex first, after the call
 * under test has released it.
 */
#include "server/api/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/db/query.h"
#include "core/db/test_support.h"
#include "core/util/ids_clock.h"

namespace kestov {
namespace {

class Paths : public ::testing::Test {
 protected:
  // The ASSERT ends SetUp before the result is dereferenced if creation failed, and gtest then
  // skips the test body.
  void SetUp() override {
    ServerConfig config;
    config.data_dir = tmp_.path();
    config.host_name = "PHARMACY-PC";
    auto s = create_server_state(config);
    ASSERT_TRUE(s.ok()) << s.error();
    state_ = *s;
  }
  // Which reader (by index) a read ran on.
  size_t reader_of_next_read() {
    // The reader's lock is already released when the pointer comes back; it is used only to
    // compare addresses, never to query.
    Db* used = with_reader(*state_->pool, [](Db& db) { return &db; });
    for (size_t i = 0; i < READER_COUNT; ++i)
      if (state_->pool->readers[i].db.get() == used) return i;
    // Outside the range of reader indexes, so an unmatched connection fails the comparison instead
    // of passing as reader 0.
    return 99;
  }
  testing_support::TempDir tmp_;
  std::shared_ptr<ServerState> state_;
};

// The expected run 0, 1, 2, 3, 0 relies on a pool of four readers and a position that starts at 0
// in a new state.
TEST_F(Paths, ReadersAreTakenRoundRobinAndBusyOnesSkipped) {
  EXPECT_EQ(reader_of_next_read(), 0u);
  EXPECT_EQ(reader_of_next_read(), 1u);
  EXPECT_EQ(reader_of_next_read(), 2u);
  EXPECT_EQ(reader_of_next_read(), 3u);
  EXPECT_EQ(reader_of_next_read(), 0u);
  // Reader 1 is busy: the read that would start there moves on to 2.
  std::unique_lock busy(state_->pool->readers[1].mu);
  // Five reads have moved the position to 5, and 5 % 4 starts the search at reader 1, which is
  // locked here.
  EXPECT_EQ(reader_of_next_read(), 2u);
  busy.unlock();
  // A poisoned reader is avoided while another is free.
  state_->pool->readers[3].poisoned = true;
  // Sets the starting point by hand: reader 3 is poisoned, so the search wraps to (3 + 1) % 4,
  // which is reader 0.
  state_->pool->next_reader = 3;
  EXPECT_EQ(reader_of_next_read(), 0u);
}

// With every try_lock failing, with_reader falls back to a blocking lock on the reader where it
// started, here 2.
TEST_F(Paths, AllReadersBusyWaitsWhereTheSearchStarted) {
  std::vector<std::unique_lock<std::mutex>> held;
  for (auto& r : state_->pool->readers) held.emplace_back(r.mu);
  state_->pool->next_reader = 2;
  size_t got = 99;
  std::thread reader([&] { got = reader_of_next_read(); });
  // Gives the thread time to pass the search loop and block; if reader 0 were freed earlier, the
  // search could still pick it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held[0].unlock();  // freeing another reader does not help it
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Still the initial value, so the read has not finished although reader 0 is free.
  EXPECT_EQ(got, 99u);
  held[2].unlock();
  reader.join();
  EXPECT_EQ(got, 2u);
}

TEST_F(Paths, VersionOnlyGrowsEvenWithinOneMillisecond) {
  // The clock stands still at 5000, so the first call takes the clock, max(4001, 5000), and the
  // later ones can grow only through the + 1: 5001, then 5002.
  set_clock_for_testing([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(5000)); });
  state_->version = 4000;
  EXPECT_EQ(advance_version(*state_), 5000);
  EXPECT_EQ(advance_version(*state_), 5001);
  EXPECT_EQ(advance_version(*state_), 5002);
  // The replaced clock outlives this fixture, so it is put back for the tests that follow.
  reset_clock_for_testing();
}

TEST_F(Paths, BroadcastSendsEventsThenMeta) {
  // Subscribed before the broadcast, so that the messages are queued for this receiver.
  auto sub = state_->broadcast->subscribe(nullptr);
  std::vector<SyncEvent> events;
  push_sync_event("", events, "store_created", Json{{"store_no", "ST-002"}}, 1);
  push_sync_event("", events, "devices_changed", Json::object(), 0);
  state_->version = 77;
  state_->peers = 2;
  broadcast_events(*state_, events);
  std::vector<std::string> got;
  // False means nothing was lost; the lagging test below expects true.
  EXPECT_FALSE(sub->receive(got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Json::parse(got[0])["type"], "store_created");
  EXPECT_EQ(Json::parse(got[1])["profile_id"], 0);
  // Compared as raw text, which also fixes the member order and the compact form.
  EXPECT_EQ(got[2], R"({"type":"__meta","ver":77,"peers":2,"host":"PHARMACY-PC"})");
}

TEST_F(Paths, SlowSubscriberIsToldItLagged) {
  auto sub = state_->broadcast->subscribe(nullptr);
  for (int i = 0; i < 1030; ++i) state_->broadcast->send(std::to_string(i));
  std::vector<std::string> got;
  EXPECT_TRUE(sub->receive(got));
  ASSERT_EQ(got.size(), kBroadcastCapacity);
  // Messages 0 to 5 were dropped as the oldest, leaving 6 to 1029, which is 1024 messages.
  EXPECT_EQ(got.front(), "6");
}

TEST_F(Paths, DevicesAnswerGetsOnlineMarks) {
  {
    std::lock_guard lock(state_->presence_mu);
    state_->presence["A"] = PresenceEntry{"Phone A", 1};
  }
  Json body = Json::parse(R"({"success":true,"devices":[{"device_id":"A","online":false,"name":"a"},{"device_id":"B"},{"device_id":5},"x"]})");
  mark_online_devices(*state_, body);
  // Covers each branch: A is present, B is not, the numeric id counts as offline, and the plain
  // string element is left as it was.
  EXPECT_EQ(body["devices"].dump(), R"([{"device_id":"A","online":true,"name":"a"},{"device_id":"B","online":false},{"device_id":5,"online":false},"x"])");
}

TEST_F(Paths, FailedWriteRollsBackAndLeavesNoOpenTransaction) {
  ApiRequest req;
  req.method = "POST";
  req.path = "/api/nowhere";
  req.is_admin = true;
  // Passing false for read_only sends the call down the write path, where the 404 leads to
  // ROLLBACK and a change count of 0.
  CallRun run = api_request_task(*state_, req, false, OcrHook());
  EXPECT_EQ(run.result.status, 404);
  EXPECT_EQ(run.changes, 0);
  std::lock_guard lock(state_->pool->writer.mu);
  // Nonzero means autocommit is on, so no transaction is open on the writer.
  EXPECT_NE(sqlite3_get_autocommit(state_->pool->writer.db->handle()), 0);
}

TEST_F(Paths, WriterLeftInATransactionIsRolledBackFirst) {
  {
    std::lock_guard lock(state_->pool->writer.mu);
    Db& db = *state_->pool->writer.db;
    // Leaves an uncommitted insert behind; SQLite refuses a BEGIN inside an open transaction, so
    // the next call succeeds only if this one is ended first.
    ASSERT_TRUE(db.exec("BEGIN").ok());
    ASSERT_TRUE(sql_execute(db, "INSERT INTO meta (k, v) VALUES ('stray', '1')").ok());
  }
  ApiRequest req;
  req.method = "GET";
  req.path = "/api/health";
  // A GET is forced onto the writer with read_only false, since a reader would never meet the
  // stray transaction.
  CallRun run = api_request_task(*state_, req, false, OcrHook());
  EXPECT_EQ(run.result.status, 200);
  std::lock_guard lock(state_->pool->writer.mu);
  // Zero shows the stray row was rolled back and not committed along with the health call.
  EXPECT_EQ(*sql_query_scalar(*state_->pool->writer.db, "SELECT COUNT(*) FROM meta WHERE k = 'stray'"), 0);
}

TEST_F(Paths, HostIdIsKeptAndBlankOnesReplaced) {
  std::string id = state_->host_id;
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_or_create_host_id(tmp_.path()), id);
  { std::ofstream(tmp_.path() / "host_id.txt") << "  abc123\n"; }
  // Surrounding whitespace is trimmed, and an id already in the file is kept even though it is not
  // 16 characters long.
  EXPECT_EQ(read_or_create_host_id(tmp_.path()), "abc123");
  { std::ofstream(tmp_.path() / "host_id.txt") << " \n "; }
  std::string fresh = read_or_create_host_id(tmp_.path());
  EXPECT_EQ(fresh.size(), 16u);
  // The second read returns the same id, so the replacement was written to the file and not just
  // returned.
  EXPECT_EQ(read_or_create_host_id(tmp_.path()), fresh);
}

TEST_F(Paths, StateStoresASnapshotGeneration) {
  std::lock_guard lock(state_->pool->writer.mu);
  EXPECT_GT(*sql_query_scalar(*state_->pool->writer.db, "SELECT v FROM meta WHERE k = 'snapshot_gen'"), 0);
}

TEST(ServerState, UnusableDataFolderIsReported) {
  testing_support::TempDir tmp;
  { std::ofstream(tmp.path() / "file") << "x"; }
  ServerConfig config;
  // The parent is a regular file, so the folder cannot be created whatever rights the test runs
  // with.
  config.data_dir = tmp.path() / "file" / "data";
  auto s = create_server_state(config);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("تعذر إنشاء مجلد البيانات: ")) << s.error();
}

}  // namespace
}  // namespace kestov
