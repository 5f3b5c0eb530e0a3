/*
 * Tests the dispatcher together with the guards, the counter stamp and the event store, on the
 * fixture's database. Calls made through `call` pass the whole wrapper, so status and JSON are
 * checked as a client gets them, while helpers such as `device_lock` and `stamp_counted_by` are
 * called directly where one step is tested by itself. Many bodies are compared as dumped text,
 * which makes key order and exact wording part of the check. Within a test the rows build on each
 * other, so the order of the statements matters.
 */
#include "core/api/dispatch.h"

#include <gtest/gtest.h>

#include "core/api/guards.h"
#include "core/api/routes.h"
#include "core/api/wrapper.h"
#include "core/db/database.h"
#include "tests/support/db_fixture.h"

namespace kestov {
namespace {

// Requests come from the main device unless `admin` is false; then the peer gets a LAN address as
// well. No device id is set in either case, so a test about a known device must fill in
// `device_id` itself.
class Dispatch : public testing_support::DbTest {
 protected:

  ApiRequest request(std::string method, std::string path, Json body = Json::object(), bool admin = true) {
    ApiRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.is_admin = admin;
    r.peer_ip = admin ? "127.0.0.1" : "192.168.1.20";
    return r;
  }

  // Goes through the wrapper rather than `dispatch_api`, so refusals and database errors arrive as
  // a status and a JSON body. The OCR hook is empty.
  ApiCallResult call(const ApiRequest& r) { return handle_api_request(*db_, r, OcrHook()); }

  // An empty `store` registers a device that has not chosen one yet. A failed ASSERT here leaves
  // only this helper; the calling test goes on.
  void add_device(const std::string& id, const std::string& name, const std::string& store) {
    ASSERT_TRUE(sql_execute(*db_, "INSERT INTO devices (device_id, name, assigned_store) VALUES (?, ?, ?)", {id, name, store}).ok());
  }
};

// Comparing each row with the later ones covers every pair once. Paths must differ whatever their
// method, so one path cannot have a row for reads and another for writes.
TEST_F(Dispatch, TheTableHasEveryPathOnceAndItsColumnsAgree) {
  auto routes = api_routes();
  for (size_t i = 0; i < routes.size(); ++i) {
    const Route& r = routes[i];
    for (size_t j = i + 1; j < routes.size(); ++j) EXPECT_NE(r.path, routes[j].path);
    // The dispatcher runs a block; the server answers the rows without one.
    EXPECT_EQ(r.by_server(), r.block == nullptr) << r.path;
    // A reader cannot change data, so a row on a reader announces nothing.
    if (r.read_only()) {
      EXPECT_FALSE(r.announces()) << r.path;
    }
    // Reads announce nothing, and have no body to bound beyond the small limit.
    if (r.method == MethodClass::Read) {
      EXPECT_FALSE(r.announces()) << r.path;
    }
    // Wider than the check above: whatever is not a write keeps the small body limit, including a
    // row that is neither Read nor Write.
    if (r.method != MethodClass::Write) {
      EXPECT_EQ(r.body, BodyClass::Small) << r.path;
    }
    if (!r.codes.empty()) {
      EXPECT_EQ(r.method, MethodClass::Write) << r.path;
    }
  }
}

// A 404 means that no row has this exact path, a 405 that the path is known but the method class
// is wrong. The 410 for PUT shows that the call got past the matching to a route that takes
// non-GET methods.
TEST_F(Dispatch, MatchIsExactOnMethodClassAndPath) {
  struct Case { const char* method; const char* path; int status; };
  const Case cases[] = {
      {"GET", "/api/health", 200},
      {"HEAD", "/api/health", 200},        // HEAD is a read
      {"POST", "/api/health", 405},        // a GET route
      {"GET", "/api/health/", 404},        // trailing slash
      {"GET", "/API/HEALTH", 404},         // case
      {"GET", "/api/stock/scan", 405},     // a non-GET route
      {"HEAD", "/api/stock/stores/delete", 405},  // HEAD never runs a write
      {"get", "/api/health", 405},         // a method in small letters is not GET
      {"PUT", "/api/profiles/rename", 410},  // every non-GET method reaches non-GET routes
      {"GET", "/api/nowhere", 404},
  };
  for (const auto& c : cases) {
    auto r = call(request(c.method, c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r.body.dump(), R"({"success":false,"message":"not found"})");
    }
    if (c.status == 405) {
      EXPECT_EQ(r.body.dump(), R"({"success":false,"message":"method not allowed"})");
    }
  }
}

// Read-only is not the same as GET: parse-gs1 is a POST and still counts, while GET /api/devices
// does not. The method must fit too, as PUT on parse-gs1 is turned down although POST is accepted.
TEST_F(Dispatch, ReadOnlySetComesFromTheTable) {
  EXPECT_TRUE(is_read_only_route("GET", "/api/catalog/products"));
  EXPECT_TRUE(is_read_only_route("HEAD", "/api/catalog/products"));
  EXPECT_TRUE(is_read_only_route("POST", "/api/catalog/parse-gs1"));
  EXPECT_FALSE(is_read_only_route("PUT", "/api/catalog/parse-gs1"));
  EXPECT_FALSE(is_read_only_route("POST", "/api/stats"));
  EXPECT_FALSE(is_read_only_route("GET", "/api/devices"));
  EXPECT_TRUE(is_read_only_route("GET", "/api/stock/offline-pack"));
  EXPECT_FALSE(is_read_only_route("GET", "/api/invoice/active"));
  EXPECT_FALSE(is_read_only_route("GET", "/api/catalog/snapshot"));
}

TEST_F(Dispatch, OtherDevicesAreRefusedMainDeviceRoutes) {
  auto r = call(request("POST", "/api/stock/settle", Json::object(), false));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.dump(), R"({"success":false,"admin_only":true,"message":"هذه العملية متاحة من الجهاز الرئيسي فقط."})");
  // The refusal does not depend on what the body asks for: a request to clear the catalogue gets
  // the same 403 and flag as the empty body above.
  auto clear = call(request("POST", "/api/catalog/delete", Json{{"clear_all", "yes"}}, false));
  EXPECT_EQ(clear.status, 403);
  EXPECT_EQ(clear.body["admin_only"], true);
  // The main device meets no such guard.
  EXPECT_EQ(call(request("POST", "/api/profiles/create")).status, 410);
  // Same call as the line before with `admin` false. The 410 there and the 403 here show that the
  // guard answers before the route does.
  EXPECT_EQ(call(request("POST", "/api/profiles/create", Json::object(), false)).status, 403);
}

TEST_F(Dispatch, DeviceLockKeepsAPhoneOnItsStore) {
  add_device("p1", "Phone 1", "ST-002");
  add_device("p2", "Phone 2", "");
  struct Case { const char* device; Json body; const char* want; };
  // The first three rows have no store in three ways: no device id, an unknown id, and a
  // registered device with an empty store. They get the same answer. The last row shows that
  // stores are compared with case: p1 holds ST-002, so "st-002" is refused as another store, and
  // the answer names the assigned one.
  const Case cases[] = {
      {"", Json::object(), R"({"success":false,"device_locked":true,"message":"📦 اختار الستور اللي هتجرده الأول."})"},
      {"nobody", Json::object(), R"({"success":false,"device_locked":true,"message":"📦 اختار الستور اللي هتجرده الأول."})"},
      {"p2", Json::object(), R"({"success":false,"device_locked":true,"message":"📦 اختار الستور اللي هتجرده الأول."})"},
      {"p1", Json{{"store_no", "st-002"}},
       R"({"success":false,"device_locked":true,"assigned_store":"ST-002","message":"🔒 الجهاز ده شغال على الستور (ST-002) — اضغط \"انتهيت\" الأول عشان تختار ستور تاني."})"},
  };
  for (const auto& c : cases) {
    ApiRequest r = request("POST", "/api/stock/scan", c.body, false);
    r.device_id = c.device;
    auto res = call(r);
    EXPECT_EQ(res.status, 403) << c.device;
    EXPECT_EQ(res.body.dump(), c.want) << c.device;
  }
  // Its own store passes the lock; an empty store becomes its own.
  for (Json body : {Json{{"store_no", "  ST-002 "}}, Json::object()}) {
    ApiRequest r = request("POST", "/api/stock/scan", body, false);
    // The lock is called directly, so the test does not depend on what the scan itself would say
    // to a body without a product.
    r.device_id = "p1";
    // `device_lock` may write into the body it is given, so it gets a copy and the result is read
    // from there.
    Json b = r.body;
    EXPECT_FALSE(device_lock(*db_, r, b).has_value());
    EXPECT_TRUE(b.contains("store_no"));
    // With {} the lock must put in the device's own store, ST-002. For the padded store only the
    // presence of the key is checked, which leaves open whether the lock trims it.
    if (body.empty()) {
      EXPECT_EQ(b["store_no"], "ST-002");
    }
  }
}

// A missing, null, empty, false or zero target counts as the stocktake, and so does the word with
// spaces around it. "invoice" does not, so such a scan needs no store lock.
TEST_F(Dispatch, PhoneScanIsLockedOnlyForTheStocktake) {
  for (Json target : {Json(), Json(""), Json(false), Json(0), Json("stocktake"), Json(" stocktake ")})
    EXPECT_TRUE(counts_for_stocktake(Json{{"target", target}})) << target.dump();
  EXPECT_TRUE(counts_for_stocktake(Json::object()));
  EXPECT_FALSE(counts_for_stocktake(Json{{"target", "invoice"}}));
  ApiRequest r = request("POST", "/api/mobile/scan", Json{{"target", "stocktake"}}, false);
  // The request carries no device id, so the lock refuses it; this proves that the phone's scan
  // route really asks for the lock.
  EXPECT_EQ(call(r).body["device_locked"], true);
}

// Missing, falsy and blank stores fall back to ST-001. A number is turned into text, so 7 gives
// "7", and outer spaces are cut.
TEST_F(Dispatch, RequestStoreDefaults) {
  struct Case { Json body; const char* want; };
  const Case cases[] = {
      {Json::object(), "ST-001"},
      {Json{{"store_no", 0}}, "ST-001"},
      {Json{{"store_no", false}}, "ST-001"},
      {Json{{"store_no", ""}}, "ST-001"},
      {Json{{"store_no", "   "}}, "ST-001"},
      {Json{{"store_no", 7}}, "7"},
      {Json{{"store_no", " ST-004 "}}, "ST-004"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_store(c.body), c.want) << c.body.dump();
}

TEST_F(Dispatch, CountedByStampsTheFirstDevice) {
  add_device("p1", "Phone 1", "ST-001");
  auto id = *sql_execute(*db_, "INSERT INTO stocktake_entries (product_code, counted_qty) VALUES ('A', 1)");
  ApiRequest phone = request("POST", "/api/stock/scan", Json::object(), false);
  phone.device_id = "p1";
  Json ok = Json{{"success", true}, {"entry_id", id}};
  // The phone's body is {}, so the entry can be found only through `entry_id` in the answer.
  auto out = stamp_counted_by(*db_, counter_name(*db_, phone), phone.body, "ST-001", ApiAnswer{200, ok});
  ASSERT_TRUE(std::holds_alternative<ApiAnswer>(out));
  // The main device now edits the same entry, named by the body because the answer has no id. The
  // stamp must stay "Phone 1": it is written only while the field is empty, so a later edit does
  // not take over the count.
  ApiRequest main = request("POST", "/api/stock/edit-item", Json{{"entry_id", id}});
  (void)stamp_counted_by(*db_, counter_name(*db_, main), main.body, "ST-001", ApiAnswer{200, Json{{"success", true}}});
  EXPECT_EQ(*sql_query_one(*db_, "SELECT counted_by FROM stocktake_entries WHERE id = ?", {id}), Json({{"counted_by", "Phone 1"}}));

  // Refusals and answers without success stamp nothing.
  auto other = *sql_execute(*db_, "INSERT INTO stocktake_entries (product_code, counted_qty) VALUES ('B', 1)");
  (void)stamp_counted_by(*db_, counter_name(*db_, main), main.body, "ST-001", ApiAnswer{200, Json{{"success", false}, {"entry_id", other}}});
  (void)stamp_counted_by(*db_, counter_name(*db_, main), main.body, "ST-001", ApiAnswer{403, Json{{"success", true}, {"entry_id", other}}});
  // Each of the two calls fails one condition alone: the first has status 200 but success false,
  // the second has success true but status 403. Both conditions are therefore needed for a stamp.
  EXPECT_EQ(*sql_query_one(*db_, "SELECT counted_by FROM stocktake_entries WHERE id = ?", {other}), Json({{"counted_by", ""}}));
  // The body's entry id serves when the answer has none.
  ApiRequest by_body = request("POST", "/api/stock/edit-item", Json{{"id", std::to_string(other)}});
  (void)stamp_counted_by(*db_, counter_name(*db_, by_body), by_body.body, "ST-001", ApiAnswer{200, Json{{"success", 1}}});
  // The id comes as text under `id`, and success is 1 instead of true; both are accepted. This
  // also shows that the entry could be stamped all along, so the empty value above was due to the
  // refusals.
  EXPECT_EQ(*sql_query_one(*db_, "SELECT counted_by FROM stocktake_entries WHERE id = ?", {other}), Json({{"counted_by", "الجهاز الرئيسي"}}));
  // A line of another store than the request's keeps its empty stamp.
  auto elsewhere = *sql_execute(*db_, "INSERT INTO stocktake_entries (product_code, counted_qty, store_no) VALUES ('C', 1, 'ST-002')");
  (void)stamp_counted_by(*db_, counter_name(*db_, main), main.body, "ST-001", ApiAnswer{200, Json{{"success", true}, {"entry_id", elsewhere}}});
  EXPECT_EQ(*sql_query_one(*db_, "SELECT counted_by FROM stocktake_entries WHERE id = ?", {elsewhere}), Json({{"counted_by", ""}}));
  (void)stamp_counted_by(*db_, counter_name(*db_, main), main.body, "ST-002", ApiAnswer{200, Json{{"success", true}, {"entry_id", elsewhere}}});
  // Only the store argument differs from the call before: ST-001 left the line alone, ST-002
  // stamps it.
  EXPECT_EQ(*sql_query_one(*db_, "SELECT counted_by FROM stocktake_entries WHERE id = ?", {elsewhere}), Json({{"counted_by", "الجهاز الرئيسي"}}));
}

TEST_F(Dispatch, ReadRoutesAnswerInline) {
  EXPECT_EQ(call(request("GET", "/api/health")).body.dump(), R"({"healthy":true,"success":true,"write_blocked":false,"mode":"local","database_check":"ok"})");
  ASSERT_TRUE(sql_execute(*db_, "INSERT INTO products (code, name) VALUES ('1', 'a'), ('2', 'b')").ok());
  EXPECT_EQ(call(request("GET", "/api/cloud/health")).body.dump(), R"({"ok":true,"mode":"local","stores":0,"products":2,"seed_source":"local"})");
  // No profile is inserted here, so profile 1 comes with the fixture's database. Other tests rely
  // on it being the current one.
  auto profiles = call(request("GET", "/api/profiles")).body;
  EXPECT_EQ(profiles["profiles"][0]["name"], "صيدلية 1");
  EXPECT_EQ(profiles["profiles"][0]["stores_count"], 0);
  EXPECT_EQ(profiles["current_profile_id"], 1);
  // With no stock loaded the totals are 0 rather than null, and only `updated_at` is null.
  EXPECT_EQ(call(request("GET", "/api/stock/general")).body.dump(), R"({"lines":0,"products":0,"qty":0,"updated_at":null,"success":true})");
}

// The current profile is 1. Event a is its own, b belongs to profile 2 and is dropped, c also
// belongs to 2 but its type goes to all profiles, d has profile 0, and e has no readable profile
// and is still delivered. That gives "acde".
TEST_F(Dispatch, PollFiltersByProfileAndCollectsScans) {
  const char* insert = "INSERT INTO sync_events (id, type, payload, ts) VALUES (?, ?, ?, ?)";
  ASSERT_TRUE(sql_execute(*db_, insert, {std::string("a"), std::string("stock_scan"), std::string(R"({"x":1,"__profile_id":1})"), 10.0}).ok());
  ASSERT_TRUE(sql_execute(*db_, insert, {std::string("b"), std::string("stock_scan"), std::string(R"({"__profile_id":2})"), 11.0}).ok());
  ASSERT_TRUE(sql_execute(*db_, insert, {std::string("c"), std::string("profiles_changed"), std::string(R"({"__profile_id":2})"), 12.0}).ok());
  ASSERT_TRUE(sql_execute(*db_, insert, {std::string("d"), std::string("devices_changed"), std::string(R"({"__profile_id":0})"), 13.0}).ok());
  ASSERT_TRUE(sql_execute(*db_, insert, {std::string("e"), std::string("mobile_scan"), std::string("not json"), 14.5}).ok());
  ApiRequest r = request("GET", "/api/sync/events");
  auto all = call(r).body;
  std::string ids;
  for (auto& e : all["events"]) ids += e["id"].get<std::string>();
  EXPECT_EQ(ids, "acde");
  // The stored `__profile_id` is taken out of the payload and returned as `profile_id` beside it.
  EXPECT_EQ(all["events"][0].dump(), R"({"id":"a","type":"stock_scan","payload":{"x":1},"timestamp":10.0,"profile_id":1})");
  // Event e is the only mobile scan. Its payload is not JSON, so it is delivered as {} instead of
  // failing the whole poll.
  EXPECT_EQ(all["scans"].dump(), "[{}]");
  EXPECT_EQ(all["timestamp"], 14.5);
  r.path = "/api/mobile/poll";
  // `since` is exclusive: d at exactly 13.0 is left out and e at 14.5 remains.
  r.query["since"] = "13";
  auto later = call(r).body;
  ASSERT_EQ(later["events"].size(), 1u);
  EXPECT_EQ(later["events"][0]["id"], "e");
}

// One poll returns at most 300 events, and its cursor must be the time of the last event sent. If
// it were the newest stored time or the clock, the events beyond the page would be lost.
TEST_F(Dispatch, PollCursorNeverSkipsAnEvent) {
  // One transaction around the inserts saves a commit for each of the 450 rows.
  ASSERT_TRUE(db_->exec("BEGIN").ok());
  for (int i = 1; i <= 450; ++i) {
    ASSERT_TRUE(sql_execute(*db_, "INSERT INTO sync_events (id, type, payload, ts) VALUES (?, 'stock_scan', '{}', ?)",
                            {std::to_string(i), 1000.0 + i}).ok());
  }
  ASSERT_TRUE(db_->exec("COMMIT").ok());
  ApiRequest r = request("GET", "/api/sync/events");
  auto first = call(r).body;
  ASSERT_EQ(first["events"].size(), 300u);
  // Event i has time 1000 + i, so the 300th gives 1300. The next poll then starts at id 301 and
  // brings the remaining 150.
  EXPECT_EQ(first["timestamp"], 1300.0);
  r.query["since"] = "1300";
  auto second = call(r).body;
  ASSERT_EQ(second["events"].size(), 150u);
  EXPECT_EQ(second["events"][0]["id"], "301");
  EXPECT_EQ(second["timestamp"], 1450.0);
  // Nothing new: the cursor stays where it was.
  r.query["since"] = "1450";
  auto empty = call(r).body;
  EXPECT_TRUE(empty["events"].empty());
  EXPECT_EQ(empty["timestamp"], 1450.0);
  // An event stored after that poll is newer than its cursor and seen next time.
  ASSERT_TRUE(sql_execute(*db_, "INSERT INTO sync_events (id, type, payload, ts) VALUES ('late', 'stock_scan', '{}', 1450.25)").ok());
  // `since` is still 1450 and the event has 1450.25. Had the empty poll moved the cursor to the
  // current time, this event would never be delivered.
  EXPECT_EQ(call(r).body["events"][0]["id"], "late");
}

TEST_F(Dispatch, WrapperAnswersDatabaseTroubleWith503) {
  // The health route needs this table, so dropping it makes an ordinary read fail inside the
  // engine.
  ASSERT_TRUE(db_->exec("DROP TABLE profiles").ok());
  auto r = call(request("GET", "/api/health"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["db_unavailable"], true);
  EXPECT_EQ(r.body["offline_reconnecting"], true);
  // The engine's text is for the host's log, never for the page.
  EXPECT_FALSE(r.body.contains("error"));
  // The whole answer is searched, as the engine's text could also slip out through another field
  // such as the message.
  EXPECT_EQ(r.body.dump().find("no such table"), std::string::npos) << r.body.dump();
}

// The rows go in as 5 and then 3, so getting 3 shows that the smallest id wins and not the first
// one inserted. With no rows at all the answer is 1, although no such profile exists.
TEST_F(Dispatch, ProfileFallsBackToTheSmallestId) {
  ASSERT_TRUE(db_->exec("DELETE FROM profiles; INSERT INTO profiles (id, name) VALUES (5, 'e'), (3, 'c');").ok());
  EXPECT_EQ(*resolve_profile_id(*db_), 3);
  ASSERT_TRUE(db_->exec("DELETE FROM profiles").ok());
  EXPECT_EQ(*resolve_profile_id(*db_), 1);
}

TEST_F(Dispatch, EventsAreStoredWithTheirProfileLastAndOldOnesPruned) {
  ASSERT_TRUE(sql_execute(*db_, "INSERT INTO sync_events (id, type, payload, ts) VALUES ('old', 't', '{}', 1.0)").ok());
  std::vector<SyncEvent> events;
  // The three events cover a client id with an object payload, a payload that already has its own
  // `__profile_id`, and a payload that is not an object.
  push_sync_event("c1", events, "catalog_updated", Json{{"code", "A1"}}, 1);
  push_sync_event("", events, "devices_changed", Json{{"__profile_id", 9}, {"device_id", "d"}}, 0);
  push_sync_event("", events, "x", Json::array({1}), 1);
  store_sync_events(*db_, events);
  auto rows = *sql_query_rows(*db_, "SELECT id, type, payload FROM sync_events ORDER BY seq");
  // Three rows and not four: storing the new events also removed "old", whose time is 1.0.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["payload"], R"({"code":"A1","client_id":"c1","__profile_id":1})");
  // The profile passed to the push, 0, replaces the payload's 9. The key keeps its place, so here
  // it is not last, and an empty client id adds no key.
  EXPECT_EQ(rows[1]["payload"], R"({"__profile_id":0,"device_id":"d"})");
  EXPECT_EQ(rows[2]["payload"], "[1]");
  // `client_id` is added when the event is pushed, `__profile_id` only in the stored row, so the
  // events in memory stay without it.
  EXPECT_EQ(events[0].payload.dump(), R"({"code":"A1","client_id":"c1"})");
  // Nothing recorded: no prune either.
  ASSERT_TRUE(sql_execute(*db_, "INSERT INTO sync_events (id, type, payload, ts) VALUES ('old2', 't', '{}', 1.0)").ok());
  store_sync_events(*db_, {});
  EXPECT_EQ(*sql_query_scalar(*db_, "SELECT COUNT(*) FROM sync_events WHERE id = 'old2'"), 1);
}

// What is not clearly a read counts as a write: an unknown path, a trailing slash that spoils the
// exact match, or a method in small letters. GET is a read even on a path that saves, since the
// dispatcher would not run the write for it.
TEST(WriteRequests, ClassifiesByMethodAndPath) {
  EXPECT_FALSE(is_write_request("GET", "/api/catalog/save"));
  EXPECT_FALSE(is_write_request("POST", "/api/catalog/parse-gs1"));
  EXPECT_TRUE(is_write_request("POST", "/api/catalog/parse-gs1/"));
  EXPECT_TRUE(is_write_request("get", "/api/stock/stores"));
  EXPECT_TRUE(is_write_request("POST", "/api/unknown"));
}

}  // namespace
}  // namespace kestov
