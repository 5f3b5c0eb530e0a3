/*
 * Checks store selection, numbering, refusal of unknown stores and device release against a real
 * database supplied by the StockTest fixture. Most cases are tables of inputs and expected answers
 * run through one call, followed by a look at the rows left behind, because several of these
 * functions may write as well as answer. The numbering tests set ids and the autoincrement counter
 * by hand, since the next number depends on both. Creation, deletion and trash listing come from
 * other stock headers and are used to check numbering from end to end.
 */
#include "core/stock/stores.h"

#include "core/stock/store_admin.h"
#include "core/stock/stock_test_support.h"
#include "core/stock/trash.h"

namespace kestov {
namespace {

using testing_support::StockTest;

class Stores : public StockTest {};

TEST_F(Stores, WorkingStoreIsTheNamedStoreOfTheProfileElseTheNewest) {
  AddStore("ST-001");
  AddStore("ST-002");
  // Belongs to profile 2 and is added last, so a newest-store lookup that ignored the profile
  // would answer ST-009 instead of ST-002.
  AddStore({.store_no = "ST-009", .profile = 2});
  struct Case { const char* asked; const char* want; };
  const Case cases[] = {
      {"", "ST-002"},            // blank: the newest
      {"ALL", "ST-002"},         // the word for every store: the newest
      {"all", "ST-002"},         // an ordinary number, not found
      {" ST-001 ", "ST-001"},    // trimmed
      {"ST-009", "ST-002"},      // another profile's store is never used
      {"ST-404", "ST-002"},
  };
  for (const auto& c : cases) {
    auto r = resolve_store(ctx(), c.asked);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want) << "asked " << c.asked;
  }
  // Still the three stores added above: falling back to the newest store must not create one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_stores"), 3);
}

TEST_F(Stores, AProfileWithoutStoresGetsItsDefaultStoreOnce) {
  // The number asked for is not adopted. The profile has no store, so the default one is made as
  // ST-001 and not as ST-005.
  auto first = resolve_store(ctx(), "ST-005");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "ST-001");
  EXPECT_EQ(row("SELECT store_no, store_name, branch_name, status, created_by, profile_id FROM stock_stores").dump(),
            R"({"store_no":"ST-001","store_name":"الاستور الرئيسي","branch_name":"الفرع الرئيسي","status":"new","created_by":"المسؤول","profile_id":1})");
  // The second call finds the store made by the first, which the count of one below confirms.
  EXPECT_EQ(*resolve_store(ctx(), ""), "ST-001");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_stores"), 1);
}

TEST_F(Stores, DefaultStoreNumbering) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, std::string>> stores;  // id, number (profile 2)
    int64_t seq;      // autoincrement counter after the inserts, 0 to leave it
    int64_t profile;  // the profile that needs a store
    const char* want;
  };
  const Case cases[] = {
      {"empty table, profile 1", {}, 0, 1, "ST-001"},
      {"ST-001 taken by another profile: after the counter", {{1, "ST-001"}, {4, "ST-004"}}, 9, 1, "ST-010"},
      {"the number after the counter is taken too", {{1, "ST-001"}, {4, "ST-010"}}, 9, 1, "ST-011"},
      {"other profiles count on from the highest id", {{2, "ST-002"}}, 0, 3, "ST-003"},
      {"numbers keep all their digits", {{999, "ST-999"}}, 0, 3, "ST-1000"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM stock_stores");
    // Deleting the rows leaves the autoincrement counter standing. Without this reset the counter
    // of 10 left by the third case would make the fourth answer ST-011 instead of ST-003.
    exec("DELETE FROM sqlite_sequence WHERE name = 'stock_stores'");
    for (const auto& [id, no] : c.stores)
      exec("INSERT INTO stock_stores (id, store_no, store_name, profile_id) VALUES (?, ?, 'x', 2)", {id, no});
    // An update needs the counter's row to exist, and the inserts above create it. They also raise
    // it to the largest explicit id, so a case with id 999 and seq 0 counts on to ST-1000.
    if (c.seq) exec("UPDATE sqlite_sequence SET seq = ? WHERE name = 'stock_stores'", {c.seq});
    ApiContext other{db(), c.profile, ""};
    auto r = ensure_default_store(other, DefaultStoreNumber::kFirstWhileFree);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want) << c.what;
    // Looks the store up by its number to show that the new row belongs to the profile that asked,
    // not to profile 2 that owns the prepared rows.
    EXPECT_EQ(scalar("SELECT profile_id FROM stock_stores WHERE store_no = ?", {std::string(c.want)}), c.profile) << c.what;
  }
}

TEST_F(Stores, CreatedStoresNeverTakeTheNumberOfADeletedStore) {
  for (const char* name : {"أ", "ب", "ج"}) ASSERT_TRUE(store_create(ctx(), name, "فرع", "أحمد").ok());
  // A counted line of ST-003 goes to the trash with the store.
  AddLine("ST-003", "P1", "B1", 4);
  ASSERT_TRUE(store_delete(ctx(), "ST-003").ok());
  // With ST-003 gone, the highest id left no longer accounts for it, but the autoincrement counter
  // does. Numbering from the highest id alone would hand out ST-003 again, together with its
  // trash.
  auto made = store_create(ctx(), "د", "", "");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)["store_no"], "ST-004");
  // A blank branch is replaced by the default branch name, while a blank creator is stored as it
  // is.
  EXPECT_EQ(row("SELECT branch_name, created_by FROM stock_stores WHERE store_no = 'ST-004'").dump(),
            R"({"branch_name":"الفرع الرئيسي","created_by":""})");
  auto trash = stock_trash_list(ctx(), "ST-004");
  ASSERT_TRUE(trash.ok());
  EXPECT_TRUE((*trash)["batches"].empty());
  EXPECT_EQ((*store_create(ctx(), "هـ", "", ""))["store_no"], "ST-005");
}

TEST_F(Stores, CreateSkipsNumbersHeldByAnyProfile) {
  // The larger id is 7, so the search starts at ST-008. That is held by profile 2 and ST-009 by
  // profile 1, which leaves ST-010.
  exec("INSERT INTO stock_stores (id, store_no, store_name, profile_id) VALUES (7, 'ST-008', 'x', 2), (3, 'ST-009', 'y', 1)");
  auto made = store_create(ctx(), "جديد", "", "المسؤول");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)["store_no"], "ST-010");
  EXPECT_EQ((*store_create(ctx(), "  ", "", ""))["message"], "يُرجى إدخال اسم الاستور");
  // The two prepared stores and the one created: the blank name was refused without inserting a
  // row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_stores"), 3);
}

TEST_F(Stores, WritesThatNameAStoreTheProfileLacksAreRefused) {
  AddStore("ST-001");
  AddStore({.store_no = "ST-009", .profile = 2});
  struct Case { const char* named; bool refused; };
  const Case cases[] = {{"", false}, {"ALL", false}, {" ST-001 ", false}, {"ST-009", true}, {"ST-404", true}, {"all", true}};
  for (const auto& c : cases) {
    auto r = unknown_store_refusal(ctx(), c.named);
    ASSERT_TRUE(r.ok());
    // A null answer means the write may go on. Lowercase "all" is refused because it counts as an
    // ordinary store number.
    EXPECT_EQ(!r->is_null(), c.refused) << c.named;
    if (c.refused) {
      EXPECT_EQ((*r)["success"], false);
      EXPECT_EQ((*r)["message"], "هذا الاستور غير موجود في الصيدلية الحالية");
    }
  }
}

TEST_F(Stores, ReleasingAStoreFreesItsDevices) {
  // Covers the four situations around ST-002: a works there, b works there but asks for ST-003, c
  // asks for it while working in ST-001, and d has no tie to it and must stay as it is.
  exec("INSERT INTO devices (device_id, name, assigned_store, requested_store, status) VALUES "
       "('a', 'A', 'ST-002', '', 'working'), ('b', 'B', 'ST-002', 'ST-003', 'requesting'), "
       "('c', 'C', 'ST-001', 'ST-002', 'requesting'), ('d', 'D', 'ST-001', '', 'working')");
  auto r = release_devices_of_stores(ctx(), {"ST-002"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rows("SELECT device_id, assigned_store, requested_store, status FROM devices ORDER BY device_id").dump(),
            R"([{"device_id":"a","assigned_store":"","requested_store":"","status":"waiting"},)"
            R"({"device_id":"b","assigned_store":"","requested_store":"ST-003","status":"requesting"},)"
            R"({"device_id":"c","assigned_store":"ST-001","requested_store":"","status":"working"},)"
            R"({"device_id":"d","assigned_store":"ST-001","requested_store":"","status":"working"}])");
}

TEST(JsonTruthy, FollowsTheOneRule) {
  struct Case { Json v; bool want; };
  // The strings "0" and "false" are true because they are not empty; their content is not
  // interpreted.
  const Case cases[] = {
      {Json(0), false}, {Json(0.0), false}, {Json(std::nan("")), false}, {Json(""), false},
      {Json(nullptr), false}, {Json(false), false}, {Json("0"), true}, {Json("false"), true},
      {Json::array(), true}, {Json::object(), true}, {Json(-1), true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_truthy(c.v), c.want) << c.v.dump();
}

}  // namespace
}  // namespace kestov
