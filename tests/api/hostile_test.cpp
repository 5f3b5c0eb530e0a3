// The host under hostile and broken input, over real HTTP on loopback: every
// refused request answers its status and leaves the database and the data
// version as they were. Also the poll of a phone whose clock runs ahead, and
// a walk of the route table against the host's answers.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/api/routes.h"
#include "core/db/query.h"
#include "server/api/request_parse.h"
#include "server/api/server_routes.h"
#include "tests/support/host_fixture.h"

namespace kestov {
namespace {

using testing_support::HttpAsk;
using testing_support::HttpReply;
using testing_support::TestHost;

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.post("/api/stock/stores/create", Json{{"store_name", "رف"}}).status, 200);
  }

  // What a refused request must not change: the stores, lines, events,
  // products and the data version.
  std::string fingerprint() {
    auto db = Db::open(host_.state().db_path.string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db.ok());
    std::string out;
    for (const char* table : {"stock_stores", "stocktake_entries", "sync_events", "products"}) {
      auto n = sql_query_scalar(**db, std::string("SELECT COUNT(*) FROM ") + table);
      out += std::string(table) + "=" + (n.ok() ? std::to_string(*n) : n.error()) + " ";
    }
    return out + "version=" + std::to_string(host_.state().version.load());
  }

  HttpReply ask(std::string method, std::string path, std::string body, std::vector<std::string> headers = {}) {
    HttpAsk a;
    a.method = std::move(method);
    a.path = std::move(path);
    a.body = std::move(body);
    a.headers = std::move(headers);
    return host_.request(a);
  }

  TestHost host_;
};

std::string json_with(const std::string& key, const std::string& value) {
  return Json{{"store_no", "ST-001"}, {key, value}}.dump();
}

TEST_F(Hostile, RefusedRequestsAnswerTheirStatusAndChangeNothing) {
  const std::string evil = "Origin: http://evil.example";
  const std::string long_code(5000, '7');
  struct Row {
    const char* what;
    std::string method, path, body;
    std::vector<std::string> headers;
    long status;
  };
  const Row rows[] = {
      {"HEAD with a foreign Origin on a write route", "HEAD", "/api/stock/stores/delete", "", {evil}, 403},
      {"HEAD on a write route", "HEAD", "/api/stock/stores/delete", "", {}, 405},
      {"foreign Origin on a GET that may write", "GET", "/api/stock/store/details?store_no=ST-404", "", {evil}, 403},
      {"opaque Origin on a write", "POST", "/api/stock/stores/delete", "{}", {"Origin: null"}, 403},
      {"foreign Origin on a write", "POST", "/api/stock/stores/delete", "{}", {evil}, 403},
      {"rebinding Host on the catalogue", "GET", "/base-catalog.json", "", {"Host: evil.example"}, 403},
      {"rebinding Host on its version", "GET", "/base-catalog.version.json", "", {"Host: evil.example:80"}, 403},
      {"rebinding Host on the API", "GET", "/api/stats", "", {"Host: evil.example"}, 403},
      {"ordinary body over 64 KiB", "POST", "/api/stock/stores/create", json_with("store_name", std::string(70000, 'x')), {}, 413},
      {"spreadsheet chunk over its limit", "POST", "/api/stock/upload/rows", json_with("rows", std::string(9u << 20, 'x')), {}, 413},
      {"a 5 MiB scanned code", "POST", "/api/stock/scan", json_with("code", std::string(5u << 20, '7')), {}, 413},
      {"a scanned code over 4,096 characters", "POST", "/api/stock/scan", json_with("code", long_code), {}, 400},
      {"the same code in the phone scan", "POST", "/api/mobile/scan", json_with("raw_code", long_code), {}, 400},
      {"a number that does not fit", "POST", "/api/stock/save-batch-qty", R"({"code":"1","qty":1e400})", {}, 400},
      {"a body that is not JSON", "POST", "/api/stock/stores/create", "store_name=x", {}, 400},
      {"a JSON array", "POST", "/api/stock/stores/create", "[1]", {}, 400},
      {"a known path with another method", "POST", "/api/backup/list", "{}", {}, 405},
      {"a write route asked with GET", "GET", "/api/stock/scan", "", {}, 405},
  };
  for (const Row& row : rows) {
    const std::string before = fingerprint();
    HttpReply r = ask(row.method, row.path, row.body, row.headers);
    EXPECT_EQ(r.status, row.status) << row.what << ": " << r.body.substr(0, 200);
    EXPECT_EQ(fingerprint(), before) << row.what;
    EXPECT_FALSE(r.header("x-kestov-ver")) << row.what;
    if (row.method != "HEAD") {
      EXPECT_EQ(r.json()["success"], false) << row.what;
      EXPECT_LT(r.body.size(), 1000u) << row.what << ": the request is never echoed";
    }
  }
}

TEST_F(Hostile, RefusalsSayWhyInArabic) {
  auto big = ask("POST", "/api/stock/stores/create", json_with("store_name", std::string(70000, 'x')));
  EXPECT_EQ(big.json()["message"], BODY_TOO_LARGE_MESSAGE);
  auto bad = ask("POST", "/api/stock/stores/create", "{\"store_name\":");
  EXPECT_EQ(bad.json()["message"], BODY_NOT_JSON_MESSAGE);
  auto code = ask("POST", "/api/stock/scan", json_with("code", std::string(4097, '9')));
  EXPECT_EQ(code.status, 400);
  EXPECT_NE(code.json()["message"].get<std::string>().find("4096"), std::string::npos);
  // 4,096 characters is still a code (an unknown one).
  EXPECT_NE(ask("POST", "/api/stock/scan", json_with("code", std::string(4096, '9'))).status, 400);
}

TEST_F(Hostile, LargerBodiesPassOnlyWhereTheRouteCarriesThem) {
  // A long code list fits the lookup's limit, though not an ordinary one.
  Json codes = Json::array();
  for (int i = 0; i < 10000; ++i) codes.push_back("CODE-" + std::to_string(i));
  const std::string body = Json{{"codes", codes}}.dump();
  ASSERT_GT(body.size(), 64u * 1024);
  EXPECT_NE(ask("POST", "/api/catalog/import/lookup", body).status, 413);
  EXPECT_EQ(ask("POST", "/api/stock/upload/detect", body).status, 200);
  EXPECT_EQ(ask("POST", "/api/stock/stores/update", body).status, 413);
}

TEST_F(Hostile, PollOfAClockAheadGetsTheHostsTimeAndThenTheEvents) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto first = host_.get("/api/mobile/poll?since=" + std::to_string(now + 3600)).json();
  ASSERT_TRUE(first["timestamp"].is_number());
  const double cursor = first["timestamp"].get<double>();
  EXPECT_LT(cursor, now + 60);
  ASSERT_EQ(host_.post("/api/stock/stores/create", Json{{"store_name", "رف 2"}}).status, 200);
  auto next = host_.get("/api/mobile/poll?since=" + std::to_string(cursor)).json();
  ASSERT_EQ(next["events"].size(), 1u) << next.dump();
  EXPECT_EQ(next["events"][0]["type"], "store_created");
  // With nothing new and an old cursor, the cursor stays.
  EXPECT_EQ(host_.get("/api/mobile/poll?since=" + next["timestamp"].dump()).json()["timestamp"], next["timestamp"]);
}

// Every row of the route table answers as the table says: its own methods
// reach it, other methods answer 405, a successful call of a row that
// announces a change carries a new version, and one run on a reader never does.
TEST_F(Hostile, EveryRouteAnswersAsTheTableSays) {
  for (const Route& r : api_routes()) {
    const std::string path(r.path);
    if (r.method != MethodClass::Any) {
      const bool read = r.method == MethodClass::Read;
      HttpReply wrong = ask(read ? "POST" : "GET", path, read ? "{}" : "");
      EXPECT_EQ(wrong.status, 405) << path;
      EXPECT_EQ(wrong.header("allow"), std::string(allowed_methods(r))) << path;
    }
    if (path == "/api/backup/download") continue;  // a copy of the database, checked by the host test
    const bool read = r.method != MethodClass::Write;
    HttpReply right = ask(read ? "GET" : "POST", path, read ? "" : "{}");
    EXPECT_NE(right.status, 405) << path;
    EXPECT_NE(right.status, 0) << path << ": " << right.body;
    // Blocks of services not in this build answer like an unknown path.
    if (right.status == 404) {
      EXPECT_FALSE(r.by_server()) << path;
      continue;
    }
    if (right.status >= 400 || !path.starts_with("/api/")) continue;
    // A row that does not announce may still change data (and then does announce); one on a reader never.
    if (r.announces()) {
      EXPECT_TRUE(right.header("x-kestov-ver")) << path << ": " << right.body;
    }
    if (r.read_only()) {
      EXPECT_FALSE(right.header("x-kestov-ver")) << path;
    }
  }
}

}  // namespace
}  // namespace kestov
