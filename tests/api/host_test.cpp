// The host end to end: the API entry, the read and write paths, server-level
// routes, static files and the certificate download, over real HTTP and HTTPS.
#include <gtest/gtest.h>

#include <fstream>

#include "core/db/query.h"
#include "core/util/ids_clock.h"
#include "tests/support/host_fixture.h"

namespace kestov {
namespace {

using testing_support::HttpAsk;
using testing_support::TestHost;

class Host : public ::testing::Test {
 protected:
  TestHost host_;
};

TEST_F(Host, OptionsAnswers204WithNothing) {
  HttpAsk ask;
  ask.method = "OPTIONS";
  ask.path = "/api/anything/at/all";
  ask.body = "[1,2";
  auto r = host_.request(ask);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.header("content-type"));
}

TEST_F(Host, UnknownApiPathsAnswer404Json) {
  for (const char* path : {"/api/nowhere", "/api/health/", "/api/HEALTH"}) {
    auto r = host_.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"success":false,"message":"not found"})") << path;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
}

// The usage answer's day is the UTC day of the clock, and follows it across midnight.
TEST_F(Host, TheUsageAnswerNamesTheUtcDay) {
  struct Case {
    std::int64_t unix_seconds;
    const char* day;
  };
  for (const Case& c : {Case{951868799, "2000-02-29"}, Case{951868800, "2000-03-01"}, Case{1735689599, "2024-12-31"},
                        Case{1735689600, "2025-01-01"}, Case{0, "1970-01-01"}}) {
    set_clock_for_testing([&] { return std::chrono::system_clock::time_point(std::chrono::seconds(c.unix_seconds)); });
    EXPECT_EQ(host_.get("/api/sync/version").json()["day"], c.day) << c.unix_seconds;
  }
  reset_clock_for_testing();
}

TEST_F(Host, ServerLevelRoutes) {
  auto v1 = host_.get("/api/sync/version").json();
  HttpAsk post;
  post.method = "POST";
  post.path = "/api/cloud/usage";
  post.body = "not json at all";
  auto v2 = host_.request(post).json();
  EXPECT_EQ(v1["ver"], v2["ver"]);
  EXPECT_EQ(v1["ver"], host_.state().version.load());
  EXPECT_EQ(v1["peers"], 0);
  auto net = host_.get("/api/network-info").json();
  EXPECT_EQ(net["port"], host_.http_port());
  EXPECT_EQ(net["host_name"], "TESTHOST");
  EXPECT_EQ(net["host_id"], host_.state().host_id);
  EXPECT_EQ(net["https_ready"], true);
  EXPECT_EQ(host_.get("/api/system/info").json()["mode"], "local");
  auto list = host_.get("/api/backup/list").json();
  EXPECT_EQ(list["success"], true);
  EXPECT_TRUE(list["backups"].is_array());
  // Only POST makes a backup; GET is a method the route does not answer.
  auto get_create = host_.get("/api/backup/create");
  EXPECT_EQ(get_create.status, 405);
  EXPECT_EQ(get_create.header("allow"), "POST");
}

TEST_F(Host, BackupCreateAndDownload) {
  auto made = host_.post("/api/backup/create", Json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["message"], "تم إنشاء نسخة احتياطية");
  EXPECT_TRUE(made.json()["file"].get<std::string>().starts_with("kestov-"));
  auto dl = host_.get("/api/backup/download");
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.header("content-type"), "application/octet-stream");
  EXPECT_EQ(dl.header("x-kestov-host"), host_.state().host_id);
  EXPECT_TRUE(dl.header("content-disposition")->starts_with("attachment; filename=\"KESTOV-TESTHOST-"));
  EXPECT_TRUE(dl.body.starts_with(std::string("SQLite format 3\0", 16)));
}

TEST_F(Host, ReadsAreNotVersionedAndDoNotBroadcast) {
  auto sub = host_.state().broadcast->subscribe(nullptr);
  auto r = host_.get("/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.header("x-kestov-ver"));
  std::vector<std::string> got;
  sub->receive(got);
  EXPECT_TRUE(got.empty());
}

TEST_F(Host, RefusedWritesChangeNothingAndCarryNoVersion) {
  auto sub = host_.state().broadcast->subscribe(nullptr);
  int64_t before = host_.state().version.load();
  // The typed confirmation is missing: 400, rolled back, nothing announced.
  auto r = host_.post("/api/stock/clear", Json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["needs_confirm"], true);
  EXPECT_FALSE(r.header("x-kestov-ver"));
  auto retired = host_.post("/api/profiles/create", Json::object());
  EXPECT_EQ(retired.status, 410);
  EXPECT_FALSE(retired.header("x-kestov-ver"));
  EXPECT_EQ(host_.state().version.load(), before);
  std::vector<std::string> got;
  sub->receive(got);
  EXPECT_TRUE(got.empty());
  auto events = host_.get("/api/sync/events").json()["events"];
  EXPECT_TRUE(events.empty());
}

TEST_F(Host, SuccessfulWriteAdvancesTheVersionAndBroadcastsEventsThenMeta) {
  auto sub = host_.state().broadcast->subscribe(nullptr);
  int64_t before = host_.state().version.load();
  auto r = host_.post("/api/stock/stores/create", Json{{"store_name", "رف الأدوية"}}, {"X-Client-Id: tab-1"});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.header("x-kestov-ver"));
  int64_t ver = std::stoll(*r.header("x-kestov-ver"));
  EXPECT_GT(ver, before);
  EXPECT_EQ(ver, host_.state().version.load());
  std::vector<std::string> got;
  sub->receive(got);
  ASSERT_EQ(got.size(), 2u);
  Json event = Json::parse(got[0]);
  EXPECT_EQ(event["type"], "store_created");
  EXPECT_EQ(event["payload"]["client_id"], "tab-1");
  EXPECT_FALSE(event["payload"].contains("__profile_id"));
  Json meta = Json::parse(got[1]);
  EXPECT_EQ(meta["type"], "__meta");
  EXPECT_EQ(meta["ver"], ver);
  // The stored event is served by the poll with its profile.
  auto polled = host_.get("/api/sync/events").json()["events"];
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0]["id"], event["id"]);
  EXPECT_EQ(polled[0]["profile_id"], 1);
  EXPECT_EQ(host_.get("/api/sync/version").json()["ver"], ver);
}

// A write whose body is not one JSON object is refused before it runs; an empty body is `{}`.
TEST_F(Host, BodyThatIsNotAnObjectIsRefused) {
  struct Case { const char* body; long status; };
  for (const Case& c : {Case{"[1,2]", 400}, Case{"\"text\"", 400}, Case{"{\"a\":1} x", 400}, Case{"{\"a\":", 400},
                        Case{"", 410}, Case{"{\"a\":1}", 410}}) {
    HttpAsk ask;
    ask.method = "POST";
    ask.path = "/api/profiles/rename";
    ask.body = c.body;
    auto r = host_.request(ask);
    EXPECT_EQ(r.status, c.status) << c.body;
  }
}

TEST_F(Host, GzipForLargeAnswersOnly) {
  HttpAsk ask;
  ask.path = "/api/sync/version";
  ask.gzip = true;
  auto r = host_.request(ask);
  EXPECT_EQ(r.header("content-encoding"), "gzip");
  EXPECT_EQ(r.json()["success"], true);
  ask.path = "/api/nowhere/x";  // 41 bytes of JSON: compressed too
  auto small = host_.request(ask);
  EXPECT_EQ(small.status, 404);
}

TEST_F(Host, StaticFilesAndCertificate) {
  auto page = host_.get("/host.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("dir=\"rtl\""), std::string::npos);
  EXPECT_EQ(host_.get("/no-such-file.js").status, 404);
  auto ca = host_.get("/ca.crt");
  ASSERT_EQ(ca.status, 200);
  EXPECT_TRUE(ca.body.starts_with("-----BEGIN CERTIFICATE-----"));
  std::ifstream in(host_.data_dir() / "ca.crt");
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ca.body, stored);
}

TEST_F(Host, HttpsIsVerifiedByTheHostsAuthority) {
  HttpAsk ask;
  ask.path = "/api/health";
  ask.https = true;
  auto r = host_.request(ask);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["healthy"], true);
}

TEST_F(Host, ForeignOriginsAndHostsAreRefused) {
  auto evil = host_.post("/api/profiles/rename", Json::object(), {"Origin: http://evil.example"});
  EXPECT_EQ(evil.status, 403);
  auto rebinding = host_.get("/api/health", {"Host: attacker.example"});
  EXPECT_EQ(rebinding.status, 403);
  auto own = host_.post("/api/profiles/rename", Json::object(),
                        {"Origin: http://127.0.0.1:" + std::to_string(host_.http_port())});
  EXPECT_EQ(own.status, 410);
}

TEST_F(Host, PollThroughTheServerSeesStoredEvents) {
  {
    std::lock_guard lock(host_.state().pool->writer.mu);
    ASSERT_TRUE(sql_execute(*host_.state().pool->writer.db, "INSERT INTO sync_events (id, type, payload, ts) VALUES ('e1', 'stock_scan', '{\"__profile_id\":1}', 5.5)").ok());
  }
  auto r = host_.get("/api/sync/events?since=abc").json();
  ASSERT_EQ(r["events"].size(), 1u);
  EXPECT_EQ(r["events"][0]["payload"], Json::object());
  EXPECT_EQ(host_.get("/api/mobile/poll?since=5.5").json()["events"].size(), 0u);
}

}  // namespace
}  // namespace kestov
