// The counting routes at the dispatcher: guards, the request store, events
// and the counted-by stamp, for the main device and for phones.
#include <functional>

#include "core/api/wrapper.h"
#include "core/stock/stock_test_support.h"

namespace kestov {
namespace {

using testing_support::gs1;
using testing_support::StockTest;

// Registered for product 100200 in SetUp and built into the scanned codes, so an accepted scan
// resolves to that one product.
constexpr const char* GTIN = "06221234567890";

// Tests start with two stores, one product with stock of batch X, and phone p1 assigned to ST-002.
// Requests enter through handle_api_request instead of calling the stock functions directly, so
// guards, store choice, stamp and events are checked together.
class CountingRoutes : public StockTest {
 protected:
  void SetUp() override {
    StockTest::SetUp();
    AddStore("ST-001");
    AddStore("ST-002");
    AddProduct("100200", "بانادول", GTIN, 4, 25, "PANADOL");
    AddStock("100200", "X", "2027-12-31", 10);
    // A direct insert leaves sync_events empty. That matters because tests compare the whole list
    // of event types and would otherwise see device events from the setup.
    exec("INSERT INTO devices (device_id, name, assigned_store, status) VALUES ('p1', 'Phone 1', 'ST-002', 'working')");
  }
  // An empty device stands for the main device: an admin request from the loopback address. A
  // device id turns the same call into a non-admin request from a network address, so one argument
  // switches both the rights and the origin.
  ApiCallResult Post(const std::string& path, Json body, const std::string& device = "") {
    ApiRequest r;
    r.method = "POST";
    r.path = path;
    r.body = std::move(body);
    r.device_id = device;
    r.is_admin = device.empty();
    r.peer_ip = device.empty() ? "127.0.0.1" : "192.168.1.20";
    return handle_api_request(db(), r, OcrHook());
  }
  // Sorted by seq, so a comparison with this list checks the order of the events as well as their
  // presence.
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    for (const auto& e : rows("SELECT type FROM sync_events ORDER BY seq")) out.push_back(e["type"]);
    return out;
  }
};

TEST_F(CountingRoutes, APhoneCountsOnlyInItsAssignedStore) {
  // The body names no store, so ST-002 can only come from the assignment of p1.
  auto counted = Post("/api/stock/scan", {{"code", gs1(GTIN, "X", "S1")}, {"light", true}}, "p1");
  ASSERT_EQ(counted.status, 200) << counted.body.dump();
  EXPECT_EQ(counted.body["store_no"], "ST-002");
  int64_t line = counted.body["entry_id"];
  // The stamp holds the device's name, "Phone 1", and not its id, "p1".
  EXPECT_EQ(row("SELECT store_no, counted_by FROM stocktake_entries WHERE id = ?", {line}).dump(),
            R"({"store_no":"ST-002","counted_by":"Phone 1"})");

  // Naming another store is refused, not silently redirected to the assigned one. The answer
  // carries the assigned store so that the phone can show it.
  auto other = Post("/api/stock/scan", {{"code", gs1(GTIN, "X", "S2")}, {"store_no", "ST-001"}}, "p1");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body["device_locked"], true);
  EXPECT_EQ(other.body["assigned_store"], "ST-002");
  // A device id without a row in devices has no assigned store to fall back on, so the scan is
  // refused with the request to choose a store first.
  auto unknown = Post("/api/stock/scan", {{"code", gs1(GTIN, "X", "S2")}}, "nobody");
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body["message"], "📦 اختار الستور اللي هتجرده الأول.");
  // The confirm word is correct here, so the refusal comes from the admin guard and not from the
  // word check.
  EXPECT_EQ(Post("/api/stock/clear", {{"confirm_text", "تأكيد"}}, "p1").body["admin_only"], true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries WHERE store_no = 'ST-001'"), 0);
}

// Light and full answers, on a new line, an unnamed line and a line another
// device named first: the line ends with the first name, and the answer shows
// the line as it stood before the stamp.
TEST_F(CountingRoutes, TheAnswerShowsTheLineBeforeTheStamp) {
  // One scan by p1 against a prepared line. The value in the answer and the value in the table are
  // given separately because they differ whenever this scan is the one that sets the name.
  struct Case {
    const char* name;
    const char* existing;  // the line's counted_by before the scan; null: no line yet
    bool light;
    // answered is counted_by in the response; stored is the column read back after the request.
    const char* answered, *stored;
  };
  const Case cases[] = {
      {"new, light", nullptr, true, "", "Phone 1"},
      {"new, full", nullptr, false, "", "Phone 1"},
      {"unnamed, light", "", true, "", "Phone 1"},
      {"unnamed, full", "", false, "", "Phone 1"},
      {"named, light", "Phone 9", true, "Phone 9", "Phone 9"},
  };
  int serial = 0;
  for (const auto& c : cases) {
    exec("DELETE FROM stocktake_entries");
    if (c.existing != nullptr) {
      // Same store, product and batch as the scan below, so the scan lands on this line instead of
      // adding a second one.
      int64_t id = AddLine("ST-002", "100200", "X", 2);
      exec("UPDATE stocktake_entries SET counted_by = '" + std::string(c.existing) + "' WHERE id = " + std::to_string(id));
    }
    // The serial runs from S1 to S5 across the cases, so no case meets a serial that an earlier
    // one has already scanned.
    auto r = Post("/api/stock/scan", {{"code", gs1(GTIN, "X", "S" + std::to_string(++serial))}, {"light", c.light}}, "p1");
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body.dump();
    int64_t line = r.body["entry_id"];
    // A light answer carries the line itself under entry. A full answer carries the store's items,
    // so the line has to be found there by its id.
    if (c.light) {
      EXPECT_EQ(r.body["entry"]["counted_by"], c.answered) << c.name;
    } else {
      // Stays null if the line is not in the list, and null differs from the empty string, so a
      // missing line fails the check below instead of passing as unnamed.
      Json shown;
      for (const auto& item : r.body["store_details"]["items"])
        if (item["id"] == line) shown = item["counted_by"];
      EXPECT_EQ(shown, c.answered) << c.name;
    }
    // For a new or unnamed line this reads "Phone 1" although the answer showed an empty name. For
    // the named line "Phone 9" survives the scan by p1.
    EXPECT_EQ(row("SELECT counted_by FROM stocktake_entries WHERE id = ?", {line})["counted_by"], c.stored) << c.name;
  }
}

TEST_F(CountingRoutes, TheStampNeverNamesALineOfAnotherStore) {
  // The line sits in ST-001 while p1 works in ST-002, so the id exists but does not match the
  // phone's store.
  int64_t elsewhere = AddLine("ST-001", "100200", "X", 1);
  // The phone's edit names a line id of another store; nothing changes and nothing is stamped.
  auto r = Post("/api/stock/update-qty", {{"entry_id", elsewhere}, {"quantity", 5}}, "p1");
  EXPECT_EQ(r.body["success"], false);
  // The count is still 1.0 and not 5, and counted_by is still empty: the refused edit touched
  // neither column.
  EXPECT_EQ(row("SELECT counted_qty, counted_by FROM stocktake_entries WHERE id = ?", {elsewhere}).dump(),
            R"({"counted_qty":1.0,"counted_by":""})");
  EXPECT_TRUE(EventTypes().empty());
}

TEST_F(CountingRoutes, AStoreNumberTheProfileLacksIsRefusedOnEveryWrite) {
  // ST-009 exists but belongs to profile 2, while ST-404 exists nowhere. Both must get the same
  // refusal, so a lookup that ignores the profile would fail this test.
  AddStore({.store_no = "ST-009", .profile = 2});
  int64_t line = AddLine("ST-002", "100200", "X", 3);
  struct Case { const char* path; Json body; };
  // The bodies name a real code, batch or line where the route takes one, and the clear case
  // carries its confirm word, so the stale store number added in the loop is what gets them
  // refused.
  const Case cases[] = {
      {"/api/stock/scan", {{"code", gs1(GTIN, "X", "S1")}}},
      {"/api/mobile/scan", {{"code", gs1(GTIN, "X", "S1")}}},
      {"/api/stock/save-batch-qty", {{"product_code", "100200"}, {"batch_number", "X"}, {"counted_qty", 9}}},
      {"/api/stock/update-qty", {{"entry_id", line}, {"quantity", 9}}},
      {"/api/stock/edit-item", {{"entry_id", line}, {"updates", {{"counted_qty", 9}}}}},
      {"/api/stock/delete-item", {{"entry_id", line}}},
      {"/api/stock/bulk-delete", {{"entry_ids", {line}}}},
      {"/api/stock/trash/restore", Json::object()},
      {"/api/stock/clear", {{"confirm_text", "تأكيد"}}},
      {"/api/stock/populate-all", Json::object()},
  };
  for (const char* stale : {"ST-404", "ST-009"}) {
    for (const auto& c : cases) {
      Json body = c.body;
      body["store_no"] = stale;
      auto r = Post(c.path, body);
      // The refusal is an ordinary answer with status 200 and success false, unlike the 403 a
      // phone gets for a store it is not assigned to.
      EXPECT_EQ(r.status, 200) << c.path;
      EXPECT_EQ(r.body["success"], false) << c.path;
      EXPECT_EQ(r.body["message"], "هذا الاستور غير موجود في الصيدلية الحالية") << c.path;
    }
  }
  // One row with its count still 3.0 covers several routes at once: the scans and populate-all
  // added nothing, the edits did not set 9, and the deletes and the clear removed nothing.
  EXPECT_EQ(rows("SELECT id, counted_qty FROM stocktake_entries").dump(), Json::array({{{"id", line}, {"counted_qty", 3.0}}}).dump());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_trash"), 0);
  // The phone scan is recorded whatever its answer.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"mobile_scan", "mobile_scan"}));
  // Without a store number the request store is used as ever.
  EXPECT_EQ(Post("/api/stock/update-qty", {{"entry_id", line}, {"quantity", 9}, {"store_no", "ST-002"}}).body["success"], true);
}

TEST_F(CountingRoutes, APhoneScanNamingAnUnknownStoreIsRecorded) {
  // The store number is padded with spaces, and the event below holds it trimmed as "ST-404".
  auto r = Post("/api/mobile/scan", {{"code", gs1(GTIN, "X", "S1")}, {"store_no", " ST-404 "}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["success"], false);
  EXPECT_EQ(r.body["unknown_store"], true);
  const Json& event = r.body["event"];
  ASSERT_TRUE(event.is_object()) << r.body.dump();
  EXPECT_EQ(event["success"], false);
  EXPECT_EQ(event["store_no"], "ST-404");
  // The request names no target, so this is the default.
  EXPECT_EQ(event["target"], "stocktake");
  EXPECT_EQ(event["message"], "هذا الاستور غير موجود في الصيدلية الحالية");
  Json recorded = rows("SELECT type, payload FROM sync_events");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["type"], "mobile_scan");
  Json payload = Json::parse(recorded[0]["payload"].get<std::string>());
  // The stored payload has the profile id in addition to what the answer shows, so it is removed
  // before the two are compared. Comparing the dumps checks the key order too.
  payload.erase("__profile_id");
  EXPECT_EQ(payload.dump(), event.dump());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 0);
}

TEST_F(CountingRoutes, ClearAndResetAskForTheExactWord) {
  AddLine("ST-001", "100200", "X", 3);
  for (const char* path : {"/api/stock/clear", "/api/stock/reset-all"}) {
    // A leading space, a trailing space, no word and a wrong word. Null stands for leaving the key
    // out of the body, so the match must be exact, without trimming.
    for (Json word : {Json(" تأكيد"), Json("تأكيد "), Json(nullptr), Json("yes")}) {
      Json body = {{"store_no", "ST-001"}};
      if (!word.is_null()) body["confirm_text"] = word;
      auto r = Post(path, body);
      EXPECT_EQ(r.status, 400) << path << word;
      EXPECT_EQ(r.body["needs_confirm"], true) << path;
    }
  }
  // Eight refused calls, two routes with four words each, have left the line in place.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 1);
  auto cleared = Post("/api/stock/clear", {{"store_no", "ST-001"}, {"confirm_text", "تأكيد"}});
  EXPECT_EQ(cleared.body["success"], true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 0);
  // No store is sent, and the answer names ST-001 as the store in use for the main device.
  auto reset = Post("/api/stock/reset-all", {{"confirm_text", "تأكيد"}});
  EXPECT_EQ(reset.body["store_no"], "ST-001");
  // The reset is followed by device events, while the eight refused calls have recorded none.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"stock_cleared", "stock_reset", "device_assigned", "devices_changed"}));
}

TEST_F(CountingRoutes, ADeletedStoreLeavesNoPhoneCountingIntoIt) {
  auto deleted = Post("/api/stock/stores/delete", {{"store_no", "ST-002"}});
  ASSERT_EQ(deleted.body["success"], true) << deleted.body.dump();
  EXPECT_EQ(deleted.body["next_store_no"], "ST-001");
  // The phone is not moved to next_store_no: it has no store until one is assigned to it, and its
  // scan is refused like that of an unknown device.
  auto r = Post("/api/stock/scan", {{"code", gs1(GTIN, "X", "S1")}}, "p1");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["message"], "📦 اختار الستور اللي هتجرده الأول.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 0);
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"store_deleted", "device_assigned", "devices_changed"}));
  // An empty store_no in the event tells that the assignment was taken away. The text is compared
  // exactly, including the profile id, which is 0 here while the stock events below carry 1.
  EXPECT_EQ(row("SELECT payload FROM sync_events WHERE type = 'device_assigned'")["payload"],
            R"({"device_id":"p1","store_no":"","__profile_id":0})");
}

TEST_F(CountingRoutes, RouteArgumentsAndEvents) {
  // An empty code gives way to qr_text, whose outer spaces are dropped: the first event below
  // holds the bare code.
  auto scan = Post("/api/stock/scan", {{"code", ""}, {"qr_text", "  " + gs1(GTIN, "X", "S1") + " "}, {"light", 1}});
  ASSERT_EQ(scan.body["success"], true) << scan.body.dump();
  int64_t line = scan.body["entry_id"];
  // entry_id 0 counts as not given, so id is used, and the quantity may come as text under qty:
  // "2.5" is stored as 2.5.
  auto update = Post("/api/stock/update-qty", {{"entry_id", 0}, {"id", line}, {"qty", "2.5"}, {"light", true}});
  EXPECT_EQ(update.body["entry"]["counted_qty"], 2.5);
  // Of the three ids only the first is usable, as text that reads as a number. "7a" and -3 are
  // dropped, so the message counts 1 and the event lists one id.
  auto bulk = Post("/api/stock/bulk-delete", {{"entry_ids", Json::array({std::to_string(line), "7a", -3})}});
  EXPECT_EQ(bulk.body["message"], "تم حذف 1 صنف بنجاح");
  auto phone = Post("/api/mobile/scan", {{"raw_code", gs1(GTIN, "X", "S1")}, {"target", 0}, {"light", true}});
  EXPECT_EQ(phone.body["event"]["batch"], "X");
  EXPECT_EQ(phone.body["event"]["success"], true);
  EXPECT_EQ(Post("/api/mobile/scan", {{"raw_code", "  "}}).status, 400);
  // With commit_all both stores are settled although the list names one. The event checked at the
  // end still carries only ST-001.
  auto settle = Post("/api/stock/settle", {{"commit_all", true}, {"store_nos", {"ST-001"}}});
  EXPECT_EQ(settle.body["settled_stores"].size(), 2u);
  auto payloads = rows("SELECT type, payload FROM sync_events ORDER BY seq");
  std::vector<Json> seen;
  for (const auto& p : payloads)
    seen.push_back(Json{{"type", p["type"]}, {"payload", Json::parse(p["payload"].get<std::string>())}});
  // An assertion that stops the test, because the checks below index the first three events and
  // the last one.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].dump(), Json({{"type", "stock_scan"},
                                  {"payload", {{"store_no", "ST-001"}, {"code", gs1(GTIN, "X", "S1")},
                                               {"product_name", "PANADOL"}, {"product_code", "100200"},
                                               {"__profile_id", 1}}}})
                                .dump());
  // The quantity is recorded as the number 2.5, although the request sent it as text.
  EXPECT_EQ(seen[1]["payload"].dump(),
            Json({{"store_no", "ST-001"}, {"entry_id", line}, {"quantity", 2.5}, {"__profile_id", 1}}).dump());
  EXPECT_EQ(seen[2]["payload"].dump(),
            Json({{"store_no", "ST-001"}, {"entry_ids", {line}}, {"__profile_id", 1}}).dump());
  EXPECT_EQ(seen.back().dump(),
            Json({{"type", "stock_settled"}, {"payload", {{"store_nos", {"ST-001"}}, {"__profile_id", 1}}}}).dump());
}

// The hot routes in steady state parse no statement: every one they run is
// found in the connection's statement cache.
TEST_F(CountingRoutes, RepeatedCallsOfTheHotRoutesPrepareNothing) {
  struct Case {
    const char* what;
    // The argument is the number of the call. The scans build their serial from it and the GET
    // routes ignore it.
    std::function<ApiCallResult(int)> call;
  };
  // The prefix keeps the serials of the scan cases apart (L0, F0, P0 and so on), so each counted
  // call scans a fresh code.
  auto scan = [&](const std::string& prefix, bool light, const std::string& device) {
    // Captures by copy, since the returned function is called after the parameters of scan are
    // gone; references to them would dangle.
    return [=, this](int n) {
      Json body{{"code", gs1(GTIN, "X", prefix + std::to_string(n))}, {"light", light}};
      if (device.empty()) body["store_no"] = "ST-001";
      return Post("/api/stock/scan", body, device);
    };
  };
  auto get = [&](const std::string& path, QueryMap query) {
    return [=, this](int) {
      ApiRequest r;
      r.method = "GET";
      r.path = path;
      r.query = query;
      r.is_admin = true;
      r.peer_ip = "127.0.0.1";
      return handle_api_request(db(), r, OcrHook());
    };
  };
  const Case cases[] = {
      {"light scan, main device", scan("L", true, "")},
      {"full scan, main device", scan("F", false, "")},
      {"light scan, phone", scan("P", true, "p1")},
      {"store details", get("/api/stock/store/details", {{"store_no", "ST-001"}})},
      {"phone poll", get("/api/mobile/poll", {{"since", "0"}})},
  };
  const auto at_start = db().prepares();
  for (const auto& c : cases) {
    // Three calls fill the statement cache before measuring. The call inside the message runs only
    // on failure, so the body it prints belongs to a repeated call.
    for (int n = 0; n < 3; ++n) ASSERT_EQ(c.call(n).status, 200) << c.what << ": " << c.call(n).body.dump();
    const auto before = db().prepares();
    // Twenty more calls, n from 3 to 22, must leave the counter exactly where it was.
    for (int n = 3; n < 23; ++n) ASSERT_EQ(c.call(n).status, 200) << c.what;
    EXPECT_EQ(db().prepares() - before, 0u) << c.what;
  }
  // Proves that the counter moves at all; a counter stuck at one value would satisfy the zero
  // checks above.
  EXPECT_GT(db().prepares(), at_start) << "the first calls parsed their statements";
}

}  // namespace
}  // namespace kestov
