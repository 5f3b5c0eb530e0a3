/*
 * Runs device registration, device and store lookups, listing, renaming and forgetting against the
 * fixture's database. A test seeds rows through the fixture's Add helpers or raw SQL, calls the
 * function, then checks the returned JSON or reads the stored row back. Several cases pin what an
 * unknown or empty id gives, because callers must be able to tell "nothing found" from a database
 * error.
 */
#include "core/devices/registry.h"

#include "core/devices/devices_test_support.h"

namespace kestov {
namespace {

using testing_support::DevicesTest;

class Registry : public DevicesTest {};

TEST_F(Registry, HelloRegistersThenRefreshesWithoutLosingState) {
  auto first = register_device(db(), "d1", "  Phone A  ", "mobile", "10.0.0.5");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["registered"], true);
  EXPECT_EQ((*first)["device"]["name"], "Phone A");
  EXPECT_EQ((*first)["device"]["status"], "waiting");
  const Json created = Device("d1")["created_at"];

  // Puts the row in a state the second registration has to leave alone. The marker in last_seen is
  // no real time, so finding it changed afterwards proves the refresh wrote that column.
  exec("UPDATE devices SET status = 'working', assigned_store = 'ST-001', last_seen = 'old'");
  auto again = register_device(db(), "d1", "   ", "", "10.0.0.9");
  ASSERT_TRUE(again.ok());
  Json d = Device("d1");
  EXPECT_EQ(d["name"], "Phone A");  // a blank name keeps the stored one
  EXPECT_EQ(d["kind"], "mobile");   // so does an empty kind
  EXPECT_EQ(d["ip"], "10.0.0.9");
  EXPECT_NE(d["last_seen"], "old");
  EXPECT_EQ(d["status"], "working");
  EXPECT_EQ(d["assigned_store"], "ST-001");
  EXPECT_EQ(d["created_at"], created);
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM devices")["n"], 1);

  // With no stored name to keep, a blank name is accepted and saved as empty rather than refused.
  ASSERT_TRUE(register_device(db(), "d2", "", "pc", "").ok());
  EXPECT_EQ(Device("d2")["name"], "");
}

TEST_F(Registry, MeOfAnUnknownIdListsTheStoresOnly) {
  AddStore("ST-001");
  for (const char* id : {"", "nobody"}) {
    auto me = device_me(db(), id);
    ASSERT_TRUE(me.ok());
    // The 35 characters are exactly the two leading members, so this pins their order in the text
    // as well as their values.
    EXPECT_EQ(me->dump().substr(0, 35), R"({"success":true,"registered":false,)") << id;
    EXPECT_EQ((*me)["stores"].size(), 1u);
  }
  AddDevice("d1", "A", "ST-404");  // its store no longer exists
  auto me = device_me(db(), "d1");
  ASSERT_TRUE(me.ok());
  EXPECT_TRUE((*me)["store"].is_null());
  EXPECT_EQ((*me)["device"]["device_id"], "d1");
}

TEST_F(Registry, StoreSummaryCountsLinesWorkersAndFinishers) {
  // ST-001 is a prefix of ST-0011, so matching store numbers by substring instead of by whole list
  // item would mix up the lines and finishers of the two stores.
  AddStore({.store_no = "ST-001", .name = "الأول"});
  AddStore("ST-0011");
  AddLine("ST-001", "A", 2.5);
  AddLine("ST-001", "B", 0, 7);  // not counted: no line, but its quantity 0 adds nothing
  AddLine("ST-0011", "C", 1);
  AddDevice("w1", "Ali", "ST-001", "working");
  // Badr works on ST-001 and also has it in his finished list, so he has to appear in both
  // working_devices and done_by.
  AddDevice("w2", "Badr", "ST-001", "working", "ST-010,ST-001");
  AddDevice("f1", "Carl", "", "waiting", "ST-001");
  AddDevice("f2", "Dina", "", "waiting", "ST-0011");  // not a finisher of ST-001

  auto s = store_summary_select(db(), "ST-001");
  ASSERT_TRUE(s.ok() && s->has_value());
  const Json& sum = **s;
  EXPECT_EQ(sum["store_name"], "الأول");
  EXPECT_EQ(sum["counted_lines"], 1);
  EXPECT_EQ(sum["counted_qty"], 2.5);
  EXPECT_FALSE(sum["last_count_at"].is_null());
  // Ids are joined with a plain comma, names with the Arabic comma and a space.
  EXPECT_EQ(sum["working_ids"], "w1,w2");
  EXPECT_EQ(sum["working_devices"], "Ali، Badr");
  EXPECT_EQ(sum["done_by"], "Badr، Carl");

  auto other = store_summary_select(db(), "ST-0011");
  ASSERT_TRUE(other.ok() && other->has_value());
  // A store with no workers gives null here, not an empty text.
  EXPECT_TRUE((**other)["working_devices"].is_null());
  EXPECT_EQ((**other)["done_by"], "Dina");
  // An unknown store is a successful result without a value; an error is kept for database
  // failures.
  auto none = store_summary_select(db(), "ST-9");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(Registry, ListPutsRequestsFirstThenWorkersByBinaryName) {
  AddStore("ST-001");
  AddStore("ST-002");
  AddDevice("1", "zed", "", "waiting");
  AddDevice("2", "بشير", "ST-001", "working");
  AddDevice("3", "Zed", "ST-001", "working");
  AddDevice("4", "amy", "", "requesting");
  exec("UPDATE devices SET requested_store = 'ST-002' WHERE device_id = '4'");
  AddDevice("5", "Amy", "", "waiting");

  auto list = list_devices(db());
  ASSERT_TRUE(list.ok());
  std::vector<std::string> order;
  for (const auto& d : (*list)["devices"]) order.push_back(d["name"].get<std::string>());
  // Requesting comes first, then working, then waiting. Inside a group names compare by bytes:
  // "Zed" precedes the Arabic name, whose UTF-8 bytes are higher, and "Amy" precedes "zed" because
  // capitals sort before small letters.
  EXPECT_EQ(order, (std::vector<std::string>{"amy", "Zed", "بشير", "Amy", "zed"}));
  const Json& requesting = (*list)["devices"][0];
  EXPECT_TRUE(requesting["store"].is_null());
  EXPECT_EQ(requesting["requested"]["store_no"], "ST-002");
  EXPECT_EQ((*list)["devices"][1]["store"]["store_no"], "ST-001");
  EXPECT_EQ((*list)["stores"].size(), 2u);
  EXPECT_EQ(requesting.find("secret_hash"), requesting.end());
}

TEST_F(Registry, ForgetRemovesTheDeviceAndItsSecret) {
  AddDevice("d1", "A");
  ASSERT_TRUE(rename_device(db(), "d1", "  B ").ok());
  EXPECT_EQ(Device("d1")["name"], "B");
  ASSERT_TRUE(forget_device(db(), "d1").ok());
  EXPECT_TRUE(Device("d1").is_null());
  EXPECT_TRUE(row("SELECT * FROM device_secrets WHERE device_id = 'd1'").is_null());
  // Forgetting or renaming an unknown id succeeds and changes nothing.
  EXPECT_TRUE(forget_device(db(), "nobody").ok());
  EXPECT_TRUE(rename_device(db(), "nobody", "x").ok());
}

TEST_F(Registry, CountingNameIsTheMainDeviceOrTheRegisteredName) {
  AddDevice("named", "Phone A");
  AddDevice("unnamed", "");
  // The flag wins over the registered name. Without it, an unnamed device and an unknown id both
  // give an empty text.
  EXPECT_EQ(main_device_name(db(), "named", true), "الجهاز الرئيسي");
  EXPECT_EQ(main_device_name(db(), "named", false), "Phone A");
  EXPECT_EQ(main_device_name(db(), "unnamed", false), "");
  EXPECT_EQ(main_device_name(db(), "nobody", false), "");
}

}  // namespace
}  // namespace kestov
