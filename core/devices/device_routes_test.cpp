// The device routes at the dispatcher: statuses, answers and events, and the
// secret by which a device proves the id it sends.
#include "core/devices/devices_test_support.h"

namespace kestov {
namespace {

using testing_support::DevicesTest;

// Fixture for calls through the whole dispatcher. Hello files each secret in secrets_, where Call
// looks it up when a test passes none, so after Hello a phone is proven by default; an unproven
// one needs "-" or a wrong secret.
class DeviceRoutes : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    AddStore({.store_no = "ST-001", .name = "الصيدلية"});
    AddStore("ST-002");
  }
  // Registers a phone through hello and keeps the secret it was given.
  void Hello(const std::string& id, const std::string& name) {
    // The id is new, so no secret can go with it: the gate clears the header id and hello has to
    // take the id from the body.
    auto r = Phone("/api/devices/hello", id, Json{{"device_id", id}, {"name", name}, {"kind", "mobile"}}, "-");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    ASSERT_TRUE(r.body["device_secret"].is_string());
    secrets_[id] = r.body["device_secret"].get<std::string>();
  }
};

// Follows one id from its first hello to forget and back. The steps share p1's stored row and
// secret, so their order matters: the takeover attempts prove something only once a secret is
// stored.
TEST_F(DeviceRoutes, HelloGivesTheSecretOnceAndRefreshingNeedsIt) {
  auto first = Phone("/api/devices/hello", "", Json{{"device_id", " p1 "}, {"name", "Phone 1"}}, "-");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["is_host"], false);
  EXPECT_EQ(first.body["device"]["device_id"], "p1");
  const std::string secret = first.body["device_secret"];
  // 32 random bytes written as two hex digits each.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(Events(), (std::vector<std::string>{R"(devices_changed {"device_id":"p1","__profile_id":0})"}));

  // Someone else who knows only the id cannot take it over.
  for (const std::string& wrong : {std::string("-"), std::string(64, 'a')}) {
    // One round sends no secret, the other sends one of the right length with other digits. In
    // both the gate empties the header id while the body still names p1, and hello must refuse.
    auto taken = Phone("/api/devices/hello", "p1", Json{{"device_id", "p1"}, {"name", "Evil"}}, wrong);
    EXPECT_EQ(taken.status, 403);
    EXPECT_EQ(taken.body.dump(), R"({"success":false,"message":"غير مسموح"})");
  }
  // This test bypasses Hello, so secrets_ has no entry for p1 and the secret is passed by hand.
  // The empty name must leave the stored one alone.
  auto again = Phone("/api/devices/hello", "p1", Json{{"device_id", "p1"}, {"name", ""}}, secret);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body.find("device_secret"), again.body.end());
  EXPECT_EQ(Device("p1")["name"], "Phone 1");

  // The main device may refresh any id; it gets no secret for one that has one.
  auto host = Call("POST", "/api/devices/hello", Json{{"device_id", "p1"}, {"name", "Renamed"}});
  EXPECT_EQ(host.status, 200);
  EXPECT_EQ(host.body["is_host"], true);
  EXPECT_EQ(host.body.find("device_secret"), host.body.end());

  auto blank = Phone("/api/devices/hello", "", Json{{"device_id", "   "}}, "-");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body.dump(), R"({"success":false,"message":"device_id مطلوب"})");

  // After forget the id starts again with a new secret.
  EXPECT_EQ(Main("/api/devices/forget", Json{{"device_id", "p1"}}).status, 200);
  // A hello without the secret got 403 above, while a hash was stored; it passes now because
  // forget deleted the row and the hash together.
  auto back = Phone("/api/devices/hello", "p1", Json{{"device_id", "p1"}}, "-");
  EXPECT_EQ(back.status, 200);
  EXPECT_NE(back.body["device_secret"], secret);
  EXPECT_EQ(back.body["device"]["status"], "waiting");
}

// Plays the steps against one database, each building on what the earlier ones left: p2's claim
// gets 409 because p1 took ST-001 just before, and the second approve gets 400 because the first
// used up p2's request. Moving a step changes what later ones must expect.
TEST_F(DeviceRoutes, RoutesAnswerAndRecordEventsInOrder) {
  Hello("p1", "Phone 1");
  Hello("p2", "Phone 2");
  exec("DELETE FROM sync_events");
  // An empty device makes the call as the main device. An empty answer means the body is not
  // compared; events are compared for every step, so {} demands that none was recorded.
  struct Step { std::string path; std::string device; Json body; int status; std::string answer; std::vector<std::string> events; };
  const std::string changed1 = R"(devices_changed {"device_id":"p1","__profile_id":0})";
  const std::string changed2 = R"(devices_changed {"device_id":"p2","__profile_id":0})";
  // A step with an event of its own expects it before devices_changed; the two successful renames
  // record devices_changed alone, and the refused steps record nothing.
  const Step steps[] = {
      {"/api/devices/claim", "p1", Json{{"store_no", " ST-001 "}}, 200, "",
       {R"(device_assigned {"device_id":"p1","store_no":"ST-001","store_name":"الصيدلية","__profile_id":0})", changed1}},
      {"/api/devices/claim", "p2", Json{{"store_no", "ST-001"}}, 409,
       R"({"success":false,"busy":true,"holders":"Phone 1","message":"الستور ده شغال عليه: Phone 1. تقدر تطلب من الجهاز الرئيسي إنك تدخله معاه."})",
       {}},
      {"/api/devices/join-request", "p2", Json{{"store_no", "ST-001"}}, 200,
       R"({"success":true,"message":"تم إرسال الطلب للجهاز الرئيسي — استنى الموافقة."})",
       {R"(device_request {"device_id":"p2","name":"Phone 2","store_no":"ST-001","store_name":"الصيدلية","holders":"Phone 1","__profile_id":0})",
        changed2}},
      {"/api/devices/approve", "", Json{{"device_id", "p2"}}, 200,
       R"({"success":true,"message":"تمت الموافقة: الجهاز دخل الستور ST-001"})",
       {R"(device_assigned {"device_id":"p2","store_no":"ST-001","__profile_id":0})", changed2}},
      {"/api/devices/approve", "", Json{{"device_id", "p2"}}, 400,
       R"({"success":false,"message":"الجهاز ده مش طالب ستور"})", {}},
      {"/api/devices/request", "p1", Json::object(), 200,
       R"({"success":true,"message":"تمام — اختار الستور اللي بعده من المتاح."})",
       {R"(device_finished {"device_id":"p1","name":"Phone 1","done_store":"ST-001","__profile_id":0})", changed1}},
      {"/api/devices/reject", "", Json{{"device_id", "p1"}}, 200, R"({"success":true})",
       {R"(device_rejected {"device_id":"p1","__profile_id":0})", changed1}},
      {"/api/devices/release", "", Json{{"device_id", "p2"}}, 200, R"({"success":true})",
       {R"(device_assigned {"device_id":"p2","store_no":"","__profile_id":0})", changed2}},
      {"/api/devices/assign", "", Json::object(), 410,
       R"({"success":false,"message":"تحديد الاستورات اتلغى: كل جهاز بيختار الستور بنفسه."})", {}},
      // Phones meet the main-device refusal on the main device's routes.
      {"/api/devices/approve", "p1", Json{{"device_id", "p2"}}, 403,
       R"({"success":false,"admin_only":true,"message":"هذه العملية متاحة من الجهاز الرئيسي فقط."})", {}},
      {"/api/devices/forget", "p1", Json{{"device_id", "p2"}}, 403, "", {}},
      {"/api/devices/rename", "p1", Json{{"device_id", "p2"}, {"name", "x"}}, 403,
       R"({"success":false,"message":"غير مسموح"})", {}},
      {"/api/devices/rename", "p1", Json{{"device_id", "p1"}, {"name", " New "}}, 200, R"({"success":true})", {changed1}},
      {"/api/devices/rename", "", Json{{"device_id", "p2"}, {"name", "Host named"}}, 200, "", {changed2}},
  };
  for (const auto& s : steps) {
    exec("DELETE FROM sync_events");
    auto r = s.device.empty() ? Main(s.path, s.body) : Phone(s.path, s.device, s.body);
    EXPECT_EQ(r.status, s.status) << s.path << " " << r.body.dump();
    if (!s.answer.empty()) {
      EXPECT_EQ(r.body.dump(), s.answer) << s.path;
    }
    EXPECT_EQ(Events(), s.events) << s.path;
  }
  // p1 sent " New ", so this also checks that rename trims.
  EXPECT_EQ(Device("p1")["name"], "New");
  EXPECT_EQ(Device("p2")["name"], "Host named");
}

// The row of p1 exists throughout, yet without the matching secret each route called here must
// treat the phone as unregistered, since the gate has emptied its id.
TEST_F(DeviceRoutes, AnIdWithoutItsSecretIsNoRegisteredDevice) {
  Hello("p1", "Phone 1");
  const std::string none = "-", wrong(64, '0');
  for (const std::string& secret : {none, wrong}) {
    auto claim = Phone("/api/devices/claim", "p1", Json{{"store_no", "ST-001"}}, secret);
    EXPECT_EQ(claim.status, 400);
    EXPECT_EQ(claim.body["message"], "الجهاز غير مسجل — اكتب اسم الجهاز الأول");
    EXPECT_EQ(Phone("/api/devices/join-request", "p1", Json{{"store_no", "ST-001"}}, secret).body["message"],
              "الجهاز غير مسجل");
    EXPECT_EQ(Phone("/api/devices/finish", "p1", Json::object(), secret).body["message"], "الجهاز غير مسجل");
    EXPECT_EQ(Phone("/api/devices/rename", "p1", Json{{"device_id", "p1"}, {"name", "x"}}, secret).status, 403);
    // Phone can only POST, so me goes through Call with main_device false. The emptied id finds no
    // row, which device_me answers with registered false.
    auto me = Call("GET", "/api/devices/me", Json::object(), "p1", false, secret);
    EXPECT_EQ(me.body["registered"], false);
  }
  EXPECT_EQ(Device("p1")["status"], "waiting");
  EXPECT_EQ(Device("p1")["name"], "Phone 1");

  // With its secret the same phone claims, and the device lock lets it count
  // only there; without the secret the lock refuses it as storeless.
  ASSERT_EQ(Phone("/api/devices/claim", "p1", Json{{"store_no", "ST-002"}}).status, 200);
  EXPECT_EQ(Call("GET", "/api/devices/me", Json::object(), "p1", false).body["store"]["store_no"], "ST-002");
  // Both refusals are 403, so the body tells them apart: here the store is the right one but the
  // id is unproven; below the id is proven but the store is another, and the answer names the
  // device's own.
  auto locked = Phone("/api/stock/delete-item", "p1", Json{{"store_no", "ST-002"}, {"entry_id", 1}}, wrong);
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body["message"], "📦 اختار الستور اللي هتجرده الأول.");
  auto other = Phone("/api/stock/delete-item", "p1", Json{{"store_no", "ST-001"}, {"entry_id", 1}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body["assigned_store"], "ST-002");
}

TEST_F(DeviceRoutes, ListAndReviewAreGuardedAsTheyShould) {
  Hello("p1", "Phone 1");
  // The phone is proven here, so the refusal rests on its not being the main device.
  auto list = Call("GET", "/api/devices", Json::object(), "p1", false);
  EXPECT_EQ(list.status, 403);
  EXPECT_EQ(list.body.dump(), R"({"success":false,"message":"لوحة الأجهزة متاحة من الجهاز الرئيسي فقط"})");
  auto host = Call("GET", "/api/devices");
  EXPECT_EQ(host.status, 200);
  // One device must be listed, or the search for its secret below would pass on an empty list.
  ASSERT_EQ(host.body["devices"].size(), 1u);
  EXPECT_EQ(host.body.dump().find(secrets_["p1"]), std::string::npos);

  auto review = Call("GET", "/api/stock/review", Json::object(), "p1", false);
  EXPECT_EQ(review.status, 200);  // any device; without store_no the empty number names no store
  EXPECT_EQ(review.body.dump(), R"({"success":false,"message":"الستور غير موجود"})");
}

}  // namespace
}  // namespace kestov
