#include "server/api/call_execution.h"

#include "core/api/routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "core/api/wrapper.h"
#include "core/db/query.h"
#include "core/db/test_support.h"
#include "core/util/ids_clock.h"
#include "server/api/server_routes.h"

namespace kestov {
namespace {

ApiRequest api_call(std::string method, std::string path, Json body = Json::object(), bool admin = true) {
  ApiRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.body = std::move(body);
  req.is_admin = admin;
  return req;
}

// Holds the writer until released, so that the calls queued meanwhile form one group.
class HoldWriter : public WriteCall {
 public:
  explicit HoldWriter(WriteQueue& queue) {
    queue.submit(std::shared_ptr<WriteCall>(this, [](WriteCall*) {}));
    running_.wait();
  }
  ~HoldWriter() { release(); }
  void release() {
    if (!released_.exchange(true)) go_.count_down();
    done_.wait();
  }
  bool run(Db&) override {
    running_.count_down();
    go_.wait();
    return true;
  }
  void finish(const WriteEnd&) override { done_.count_down(); }

 private:
  std::latch running_{1}, go_{1}, done_{1};
  std::atomic<bool> released_{false};
};

// Removes every member named like a time ("created_at", "updated_at").
void drop_times(Json& v) {
  if (v.is_array()) {
    for (auto& e : v) drop_times(e);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (it.key().ends_with("_at")) {
        it = v.erase(it);
      } else {
        drop_times(*it);
        ++it;
      }
    }
  }
}

class CallExecution : public ::testing::Test {
 protected:
  void SetUp() override { state_ = make_state(tmp_); }

  static std::shared_ptr<ServerState> make_state(const testing_support::TempDir& dir) {
    ServerConfig config;
    config.data_dir = dir.path();
    config.host_name = "PHARMACY-PC";
    auto s = create_server_state(config);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : nullptr;
  }

  // Queues one write call; the future holds its answer.
  static std::future<CallAnswer> queue_write(ServerState& state, const ApiRequest& req,
                                             std::shared_ptr<const std::atomic<bool>> gone = nullptr) {
    auto answer = std::make_shared<std::promise<CallAnswer>>();
    auto future = answer->get_future();
    queue_write_call(state, req, is_write_request(req.method, req.path), OcrHook(), std::move(gone),
                     [answer](CallAnswer a) { answer->set_value(std::move(a)); });
    return future;
  }
  // Which reader (by index) a read ran on.
  size_t reader_of_next_read(ReadLength length = ReadLength::Short) {
    Db* used = with_reader(*state_->pool, [](Db& db) { return &db; }, std::nullopt, length);
    for (size_t i = 0; i < READER_COUNT; ++i)
      if (state_->pool->readers[i].db.get() == used) return i;
    return 99;
  }
  testing_support::TempDir tmp_;
  std::shared_ptr<ServerState> state_;
};

TEST_F(CallExecution, ReadersAreTakenRoundRobinAndBusyOnesSkipped) {
  EXPECT_EQ(reader_of_next_read(), 0u);
  EXPECT_EQ(reader_of_next_read(), 1u);
  EXPECT_EQ(reader_of_next_read(), 2u);
  EXPECT_EQ(reader_of_next_read(), 3u);
  EXPECT_EQ(reader_of_next_read(), 0u);
  // Reader 1 is busy: the read that would start there moves on to 2.
  std::unique_lock busy(state_->pool->readers[1].mu);
  EXPECT_EQ(reader_of_next_read(), 2u);
}

// While nothing is written, the calls of one path keep to the reader that ran
// the last one (what it kept is found again); after a write they go round.
TEST_F(CallExecution, ReadsOfOnePathKeepToOneReaderUntilAWrite) {
  auto home_after_read = [&] {
    EXPECT_EQ(run_read_call(*state_, api_call("GET", "/api/stock/stores"), OcrHook()).status, 200);
    uint64_t home = 0;
    for (const auto& h : state_->read_homes) home = std::max(home, h.load());
    return home;
  };
  const uint64_t first = home_after_read();
  ASSERT_NE(first, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(home_after_read(), first);
  advance_version(*state_);
  const uint64_t after_write = home_after_read();
  EXPECT_EQ(after_write / 8, static_cast<uint64_t>(state_->version.load()));
  EXPECT_EQ(home_after_read(), after_write);
}

// With every reader busy, a short read waits on reader 0, which long work
// never holds; long work waits where its search started (among its readers).
TEST_F(CallExecution, AllReadersBusyShortReadsWaitOnTheirOwnReaderLongWorkWhereItsSearchStarted) {
  struct Case {
    ReadLength length;
    size_t freed_first;  // freeing it does not help
    size_t awaited;
  };
  const Case cases[] = {
      {ReadLength::Short, 2, 0},
      {ReadLength::Long, 0, 1 + 2 % (READER_COUNT - 1)},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_lock<std::mutex>> held;
    for (auto& r : state_->pool->readers) held.emplace_back(r.mu);
    state_->pool->next_reader = 2;
    size_t got = 99;
    std::thread reader([&] { got = reader_of_next_read(c.length); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held[c.freed_first].unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got, 99u);
    held[c.awaited].unlock();
    reader.join();
    EXPECT_EQ(got, c.awaited);
  }
}

// Long work holding every reader it may take leaves reader 0 to the short
// reads, and never takes it even when it is the only one free.
TEST_F(CallExecution, ShortReadsAlwaysFindTheReaderThatLongWorkLeaves) {
  std::vector<std::unique_lock<std::mutex>> held;
  for (size_t i = FIRST_LONG_READER; i < READER_COUNT; ++i) held.emplace_back(state_->pool->readers[i].mu);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(reader_of_next_read(ReadLength::Short), 0u);
  size_t got = 99;
  std::thread long_work([&] { got = reader_of_next_read(ReadLength::Long); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got, 99u);
  for (auto& h : held) h.unlock();
  long_work.join();
  EXPECT_GE(got, FIRST_LONG_READER);
  EXPECT_LT(got, READER_COUNT);
}

TEST_F(CallExecution, VersionOnlyGrowsEvenWithinOneMillisecond) {
  set_clock_for_testing([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(5000)); });
  state_->version = 4000;
  EXPECT_EQ(advance_version(*state_), 5000);
  EXPECT_EQ(advance_version(*state_), 5001);
  EXPECT_EQ(advance_version(*state_), 5002);
  reset_clock_for_testing();
}

TEST_F(CallExecution, BroadcastSendsEventsThenMeta) {
  auto sub = state_->broadcast->subscribe(nullptr);
  std::vector<SyncEvent> events;
  push_sync_event("", events, "store_created", Json{{"store_no", "ST-002"}}, 1);
  push_sync_event("", events, "devices_changed", Json::object(), 0);
  state_->version = 77;
  state_->peers = 2;
  broadcast_events(*state_, events);
  std::vector<std::string> got;
  EXPECT_FALSE(sub->receive(got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Json::parse(got[0])["type"], "store_created");
  EXPECT_EQ(Json::parse(got[1])["profile_id"], 0);
  EXPECT_EQ(got[2], R"({"type":"__meta","ver":77,"peers":2,"host":"PHARMACY-PC"})");
}

TEST_F(CallExecution, SlowSubscriberIsToldItLagged) {
  auto sub = state_->broadcast->subscribe(nullptr);
  for (int i = 0; i < 1030; ++i) state_->broadcast->send(std::to_string(i));
  std::vector<std::string> got;
  EXPECT_TRUE(sub->receive(got));
  ASSERT_EQ(got.size(), REALTIME_CHANNEL_CAPACITY);
  EXPECT_EQ(got.front(), "6");
}

TEST_F(CallExecution, DevicesAnswerGetsOnlineMarks) {
  {
    std::lock_guard lock(state_->presence_mu);
    state_->presence["A"] = PresenceEntry{"Phone A", 1};
  }
  Json body = Json::parse(R"({"success":true,"devices":[{"device_id":"A","online":false,"name":"a"},{"device_id":"B"},{"device_id":5},"x"]})");
  mark_online_devices(*state_, body);
  EXPECT_EQ(body["devices"].dump(), R"([{"device_id":"A","online":true,"name":"a"},{"device_id":"B","online":false},{"device_id":5,"online":false},"x"])");
}

// What each client sees of its call (status, answer, whether it got a
// version, the events broadcast for it) is the same whether the calls run one
// per transaction or committed together as one group.
TEST_F(CallExecution, AGroupAnswersEveryCallAsItsOwnTransactionWould) {
  const std::vector<ApiRequest> calls = {
      api_call("POST", "/api/stock/stores/create", {{"store_name", "Front"}}),
      api_call("POST", "/api/stock/stores/create", {{"store_name", ""}}),                  // refused by the service
      api_call("POST", "/api/stock/stores/create", {{"store_name", "Back"}}, /*admin=*/false),  // refused by the guard
      api_call("POST", "/api/stock/clear", {{"store_no", "ST-002"}}),                     // no typed confirmation: 400
      api_call("POST", "/api/nowhere"),                                                   // 404
      api_call("POST", "/api/stock/stores/create", {{"store_name", "Back"}}),
      api_call("POST", "/api/stock/stores/update", {{"store_no", "ST-002"}, {"store_name", "Front 2"}}),
      api_call("GET", "/api/stock/stores"),
  };
  struct Seen {
    std::vector<CallAnswer> answers;
    std::vector<std::string> broadcast;  // event types and payloads, then "__meta"
    Json stores;
  };
  auto observe = [&](bool grouped) {
    testing_support::TempDir dir;
    auto state = make_state(dir);
    auto sub = state->broadcast->subscribe(nullptr);
    std::vector<std::future<CallAnswer>> futures;
    Seen seen;
    {
      std::optional<HoldWriter> hold;
      if (grouped) hold.emplace(*state->writes);
      for (const auto& c : calls) {
        futures.push_back(queue_write(*state, c));
        if (!grouped) seen.answers.push_back(futures.back().get());
      }
    }
    if (grouped)
      for (auto& f : futures) seen.answers.push_back(f.get());
    std::vector<std::string> texts;
    (void)sub->receive(texts);
    for (const auto& t : texts) {
      Json j = Json::parse(t);
      seen.broadcast.push_back(j["type"] == "__meta" ? std::string("__meta") : j["type"].dump() + j["payload"].dump());
    }
    seen.stores = run_read_call(*state, api_call("GET", "/api/stock/stores"), OcrHook()).body;
    // Times of day differ between the two runs; nothing else may.
    for (auto& answer : seen.answers) drop_times(answer.body);
    drop_times(seen.stores);
    return seen;
  };
  Seen one_by_one = observe(false);
  Seen grouped = observe(true);
  ASSERT_EQ(grouped.answers.size(), calls.size());
  int64_t last_version = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].path + " #" + std::to_string(i));
    EXPECT_EQ(grouped.answers[i].status, one_by_one.answers[i].status);
    EXPECT_EQ(grouped.answers[i].body, one_by_one.answers[i].body);
    EXPECT_EQ(grouped.answers[i].has_version, one_by_one.answers[i].has_version);
    if (grouped.answers[i].has_version) {
      EXPECT_GT(grouped.answers[i].version, last_version);
      last_version = grouped.answers[i].version;
    }
  }
  EXPECT_EQ(grouped.answers[0].status, 200);
  EXPECT_EQ(grouped.answers[2].status, 403);
  EXPECT_EQ(grouped.answers[3].status, 400);
  EXPECT_EQ(grouped.answers[4].status, 404);
  EXPECT_FALSE(grouped.answers[3].has_version);
  EXPECT_EQ(grouped.broadcast, one_by_one.broadcast);
  EXPECT_EQ(grouped.stores, one_by_one.stores);
}

TEST_F(CallExecution, AWriteWhoseClientHasGoneIsNotRun) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::future<CallAnswer> kept;
  {
    HoldWriter hold(*state_->writes);
    queue_write_call(*state_, api_call("POST", "/api/stock/stores/create", {{"store_name", "Left"}}), true, OcrHook(),
                     gone, [answered](CallAnswer) { *answered = true; });
    kept = queue_write(*state_, api_call("POST", "/api/stock/stores/create", {{"store_name", "Stayed"}}));
    gone->store(true);  // the phone gave up while its call waited
  }
  EXPECT_EQ(kept.get().status, 200);
  EXPECT_FALSE(*answered) << "a withdrawn call is never answered";
  Json stores = run_read_call(*state_, api_call("GET", "/api/stock/stores"), OcrHook()).body;
  EXPECT_EQ(stores.dump().find("Left"), std::string::npos) << stores.dump();
  EXPECT_NE(stores.dump().find("Stayed"), std::string::npos) << stores.dump();
}

// Reads run on readers and never wait for the writer, however long it is held.
TEST_F(CallExecution, AReadIsAnsweredWhileTheWriterIsHeld) {
  HoldWriter hold(*state_->writes);
  for (int i = 0; i < 50; ++i) (void)queue_write(*state_, api_call("POST", "/api/stock/stores/create", {{"store_name", "S"}}));
  auto read = std::async(std::launch::async, [&] {
    return run_read_call(*state_, api_call("GET", "/api/catalog/products"), OcrHook()).status;
  });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), 200);
}

// A read that must make the profile's first store writes nothing on its reader
// and goes to the writer; once the store is there it is a plain read, answered
// while the writer is held, and it ends its read transaction.
TEST_F(CallExecution, AReadThatMustWriteFirstRunsOnTheWriter) {
  const ApiRequest details = api_call("GET", "/api/stock/store/details");
  auto stores = [&] {
    std::lock_guard lock(state_->pool->writer.mu);
    return *sql_query_scalar(*state_->pool->writer.db, "SELECT COUNT(*) FROM stock_stores");
  };
  ASSERT_EQ(stores(), 0);
  const CallAnswer on_reader = run_read_call(*state_, details, OcrHook());
  EXPECT_TRUE(on_reader.needs_writer);
  EXPECT_EQ(stores(), 0);

  const CallAnswer written = queue_write(*state_, details).get();
  ASSERT_EQ(written.status, 200);
  EXPECT_EQ(stores(), 1);

  HoldWriter hold(*state_->writes);
  auto read = std::async(std::launch::async, [&] { return run_read_call(*state_, details, OcrHook()); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  CallAnswer again = read.get();
  EXPECT_FALSE(again.needs_writer);
  Json a = again.text.empty() ? again.body : Json::parse(again.text);
  Json b = written.text.empty() ? written.body : Json::parse(written.text);
  drop_times(a);
  drop_times(b);
  EXPECT_EQ(a, b);
  for (auto& r : state_->pool->readers) {
    std::lock_guard lock(r.mu);
    EXPECT_NE(sqlite3_get_autocommit(r.db->handle()), 0);
  }
}

TEST_F(CallExecution, WriterLeftInATransactionIsRolledBackFirst) {
  {
    std::lock_guard lock(state_->pool->writer.mu);
    Db& db = *state_->pool->writer.db;
    ASSERT_TRUE(db.exec("BEGIN").ok());
    ASSERT_TRUE(sql_execute(db, "INSERT INTO meta (k, v) VALUES ('stray', '1')").ok());
  }
  EXPECT_EQ(queue_write(*state_, api_call("GET", "/api/stock/stores")).get().status, 200);
  std::lock_guard lock(state_->pool->writer.mu);
  EXPECT_NE(sqlite3_get_autocommit(state_->pool->writer.db->handle()), 0);
  EXPECT_EQ(*sql_query_scalar(*state_->pool->writer.db, "SELECT COUNT(*) FROM meta WHERE k = 'stray'"), 0);
}

TEST_F(CallExecution, HostIdIsKeptAndBlankOnesReplaced) {
  std::string id = state_->host_id;
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_or_create_host_id(tmp_.path()), id);
  { std::ofstream(tmp_.path() / "host_id.txt") << "  abc123\n"; }
  EXPECT_EQ(read_or_create_host_id(tmp_.path()), "abc123");
  { std::ofstream(tmp_.path() / "host_id.txt") << " \n "; }
  std::string fresh = read_or_create_host_id(tmp_.path());
  EXPECT_EQ(fresh.size(), 16u);
  EXPECT_EQ(read_or_create_host_id(tmp_.path()), fresh);
}

TEST_F(CallExecution, StateStoresASnapshotGeneration) {
  std::lock_guard lock(state_->pool->writer.mu);
  EXPECT_GT(*sql_query_scalar(*state_->pool->writer.db, "SELECT v FROM meta WHERE k = 'snapshot_gen'"), 0);
}

// A call that throws is answered with the plain failure on either path: the
// writer rolls it back and answers, a read is answered by the request
// wrapper's catch. The exception's text goes to the log, never to the caller.
TEST_F(CallExecution, AThrowingCallAnswersThePlainFailureWithoutTheExceptionText) {
  const OcrHook throwing = [](const std::string&) -> Result<std::string> {
    throw std::runtime_error("reader crashed in /home/pharmacy/secret");
  };
  const ApiRequest req = api_call("POST", "/api/invoice/ai/extract", {{"image", "data:image/png;base64,AAAA"}});

  auto promise = std::make_shared<std::promise<CallAnswer>>();
  auto future = promise->get_future();
  queue_write_call(*state_, req, true, throwing, nullptr, [promise](CallAnswer a) { promise->set_value(std::move(a)); });
  const CallAnswer written = future.get();

  http::Response read;
  answering([&](http::Response r) { read = std::move(r); },
            [&](http::Respond& respond) {
              (void)run_read_call(*state_, req, throwing);
              respond(http::Response{});
            })();

  const std::string plain = failure_body(INTERNAL_FAILURE_MESSAGE).dump();
  EXPECT_EQ(written.status, 500);
  EXPECT_EQ(written.body.dump(), plain);
  EXPECT_FALSE(written.has_version);
  EXPECT_EQ(read.status, 500u);
  EXPECT_EQ(read.body, plain);
  // The writer is still serving after the throw.
  auto next = queue_write(*state_, api_call("POST", "/api/stock/stores/create", {{"store_name", "Front"}}));
  EXPECT_EQ(next.get().status, 200);
}

TEST(ServerState, UnusableDataFolderIsReported) {
  testing_support::TempDir tmp;
  { std::ofstream(tmp.path() / "file") << "x"; }
  ServerConfig config;
  config.data_dir = tmp.path() / "file" / "data";
  auto s = create_server_state(config);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("تعذر إنشاء مجلد البيانات ")) << s.error();
}

}  // namespace
}  // namespace kestov
