/*
 * Calls the store functions on a test database and checks both the answers and the rows left in
 * the tables. Tests fill the tables through the fixture's helpers or plain SQL, then act as
 * profile 1, with stores of profile 2 added where a call must leave them alone. Lines counted 0
 * sit beside counted ones to show that they are deleted without reaching the trash.
 */
#include "core/stock/store_admin.h"

#include "core/stock/stock_test_support.h"
#include "core/stock/trash.h"

namespace kestov {
namespace {

using testing_support::StockTest;

class StoreAdmin : public StockTest {};

// Checks each figure of the list against sums small enough to work out by hand, then the effect of
// a filter.
TEST_F(StoreAdmin, StoreListTotalsAndActiveStores) {
  // ST-004 belongs to profile 2 and must not appear. ST-003 has no lines, so only its status can
  // make it active.
  exec("INSERT INTO stock_stores (id, store_no, store_name, branch_name, status, profile_id) VALUES "
       "(1, 'ST-001', 'رئيسي', 'فرع', 'new', 1), (2, 'ST-002', 'ثلاجة', 'فرع', 'Completed', 1), "
       "(3, 'ST-003', 'رف', 'فرع', 'in_progress', 1), (4, 'ST-004', 'غريب', 'فرع', 'new', 2)");
  AddStock("P", "A", "", 10, 2, 3);
  AddStock("P", "B", "", 5, 4, 6);  // the product is valued at its highest prices
  // The price of 0.125 takes the general cost to 20 + 20 + 0.125 = 40.125, which shows how the
  // summary rounds.
  AddStock("Q", "A", "", 1, 0.125, 0);
  // ST-001 comes to 2 x 2 + 1 x 4 = 8 at cost and 2 x 3 + 1 x 6 = 12 at sale. The 9 pieces of
  // ST-004 would show in the totals if the profile were ignored.
  exec("INSERT INTO stocktake_entries (product_code, batch_number, counted_qty, cost_price, selling_price, store_no, is_new_batch) VALUES "
       "('P', 'A', 2, 2, 3, 'ST-001', 0), ('P', 'B', 1, 4, 6, 'ST-001', 1), ('Q', 'A', 0, 1, 1, 'ST-001', 0), "
       "('Q', 'A', 0, 1, 1, 'ST-002', 0), ('P', 'A', 9, 1, 1, 'ST-004', 0)");
  auto r = store_list(ctx(), "");
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& stores = (*r)["created_stores"];
  ASSERT_EQ(stores.size(), 3u);
  EXPECT_EQ(stores[0]["store_no"], "ST-003");
  Json first = stores[2];
  // P and Q: a product with a line counted 0 is still one of the counted items, though it adds
  // nothing to system_cost.
  EXPECT_EQ(first["counted_items"], 2);
  EXPECT_EQ(first["counted_qty"], 3.0);
  EXPECT_EQ(first["counted_cost"], 8.0);
  EXPECT_EQ(first["system_cost"], 60.0);  // P: 15 x 4; Q is counted 0
  EXPECT_EQ(first["new_batches_count"], 1);
  std::vector<std::string> active;
  for (const auto& s : (*r)["counted_stores"]) active.push_back(s["store_no"]);
  EXPECT_EQ(active, (std::vector<std::string>{"ST-003", "ST-001"}));  // "Completed" is no status
  // Comparing the dumped text also fixes the order of the keys and which figures are whole
  // numbers. The 3 items are two of ST-001 and one of ST-002, Q being in both.
  EXPECT_EQ((*r)["summary"].dump(),
            R"({"total_stores":3,"total_active_counted":2,"total_counted_items":3,"total_counted_qty":3.0,)"
            R"("total_system_cost":40.12,"total_system_sale":60.0,"total_counted_cost":8.0,"total_counted_sale":12.0,)"
            R"("diff_cost":-32.12,"diff_sale":-48.0})");
  // Spaces around the filter and the case of its letters make no difference.
  auto filtered = store_list(ctx(), " st-00 ");
  EXPECT_EQ((*filtered)["created_stores"].size(), 3u);
  auto one = store_list(ctx(), "ثلاجة");
  EXPECT_EQ((*one)["summary"]["total_stores"], 1);
  // One store is left in the list, yet the system cost is still that of the whole general stock.
  EXPECT_EQ((*one)["summary"]["total_system_cost"], 40.12);
}

TEST_F(StoreAdmin, DeleteMovesCountedLinesToTheTrashAndFreesItsDevices) {
  AddStore("ST-001");
  AddStore("ST-002");
  AddLine("ST-002", "P", "A", 3);
  // Counted 0, so it is deleted but leaves no row in the trash.
  AddLine("ST-002", "P", "B", 0);
  exec("INSERT INTO stocktake_scanned_serials (serial_number, product_code, store_no, entry_id) VALUES ('S', 'P', 'ST-002', 1)");
  exec("INSERT INTO devices (device_id, name, assigned_store, status) VALUES ('p1', 'Phone', 'ST-002', 'working')");
  // The spaces show that the number is trimmed; the message below names it without them.
  auto r = store_delete(ctx(), " ST-002 ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["message"], "تم حذف الاستور (ST-002) بالكامل وجميع بياناته بنجاح");
  EXPECT_EQ((*r)["next_store_no"], "ST-001");
  EXPECT_EQ((*r)["released_devices"], Json::array({"p1"}));
  EXPECT_EQ(row("SELECT assigned_store, status FROM devices").dump(), R"({"assigned_store":"","status":"waiting"})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_scanned_serials"), 0);
  EXPECT_EQ(rows("SELECT reason, counted_qty FROM stocktake_trash").dump(), R"([{"reason":"حذف الاستور","counted_qty":3.0}])");

  // The last store: a default store takes its place, under a new number.
  auto last = store_delete(ctx(), "ST-001");
  EXPECT_EQ((*last)["next_store_no"], "ST-003");
  EXPECT_EQ((*last)["next_store_name"], "الاستور الرئيسي");
  // The single store is the default one just made, so the list was read after it.
  EXPECT_EQ((*last)["stores_data"]["summary"]["total_stores"], 1);
  // An unknown number and a blank one are refused with different messages.
  EXPECT_EQ((*store_delete(ctx(), "ST-404"))["message"], "هذا الاستور غير موجود في الصيدلية الحالية");
  EXPECT_EQ((*store_delete(ctx(), "  "))["message"], "رقم الاستور غير صالح");
}

// Fills the trash in both ways, by deleting one line and by deleting whole stores, and then checks
// that the replacement store sees none of it.
TEST_F(StoreAdmin, TheDefaultStoreMadeAfterTheLastDeleteInheritsNothing) {
  AddStore("ST-001");
  AddStore("ST-002");
  int64_t line = AddLine("ST-001", "P", "A", 2);
  ASSERT_TRUE(stock_delete_item(ctx(), line, "ST-001").ok());
  AddLine("ST-001", "P", "B", 3);
  AddLine("ST-002", "P", "C", 4);
  ASSERT_TRUE(store_delete(ctx(), "ST-002").ok());
  auto last = store_delete(ctx(), "ST-001");
  ASSERT_TRUE(last.ok()) << last.error();
  const std::string made = (*last)["next_store_no"];
  // Under either old number the trash list below would show that store's deleted lines as the new
  // store's own.
  EXPECT_NE(made, "ST-001");
  EXPECT_NE(made, "ST-002");

  auto trash = stock_trash_list(ctx(), made);
  ASSERT_TRUE(trash.ok()) << trash.error();
  EXPECT_EQ((*trash)["store_no"], made);
  EXPECT_EQ((*trash)["batches"], Json::array());
  auto restored = stock_trash_restore(ctx(), made, "");
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ((*restored)["success"], false);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_entries"), 0);
  // One line deleted by itself and one from each store; the refused restore has marked none of
  // them as restored.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_trash WHERE restored = 0"), 3);
}

TEST_F(StoreAdmin, UpdateOfAStoreTheProfileLacksIsRefused) {
  AddStore("ST-001");
  AddStore({.store_no = "ST-009", .profile = 2});
  // The name is trimmed, and the empty branch is stored as given and not replaced by a default as
  // in store_create.
  EXPECT_EQ(store_update(ctx(), "ST-001", " جديد ", "")->dump(), R"({"success":true,"message":"تم تحديث بيانات الاستور بنجاح"})");
  EXPECT_EQ(row("SELECT store_name, branch_name FROM stock_stores WHERE store_no = 'ST-001'").dump(),
            R"({"store_name":"جديد","branch_name":""})");
  // ST-009 exists but belongs to profile 2, and is refused just like a number that does not exist.
  EXPECT_EQ((*store_update(ctx(), "ST-009", "x", "y"))["success"], false);
  EXPECT_EQ((*store_update(ctx(), "ST-404", "x", "y"))["message"], "هذا الاستور غير موجود في الصيدلية الحالية");
}

TEST_F(StoreAdmin, ClearEmptiesTheStoreAndFreesItsSerials) {
  AddStore("ST-001");
  // Starts from another status so that the return to new at the end can be seen.
  exec("UPDATE stock_stores SET status = 'completed'");
  AddLine("ST-001", "P", "A", 2);
  AddLine("ST-001", "P", "B", 0);
  exec("INSERT INTO stocktake_scanned_serials (serial_number, product_code, store_no, entry_id) VALUES ('S', 'P', 'ST-001', 1)");
  auto r = store_clear(ctx(), "ST-001");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["store_details"]["stats"]["counted_lines"], 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_scanned_serials"), 0);
  // Both lines are gone from the store, but only the one counted 2 was copied.
  EXPECT_EQ(rows("SELECT reason, counted_qty FROM stocktake_trash").dump(), R"([{"reason":"تصفير جرد الاستور","counted_qty":2.0}])");
  EXPECT_EQ(row("SELECT status FROM stock_stores")["status"], "new");
}

// ST-007 of profile 2, with its line and its device, is there to show what a reset leaves alone.
TEST_F(StoreAdmin, ResetAllEmptiesEverythingOfTheProfile) {
  AddStore("ST-001");
  AddStore("ST-002");
  AddStore({.store_no = "ST-007", .profile = 2});
  AddLine("ST-001", "P", "A", 2);
  AddLine("ST-002", "P", "A", 1);
  AddLine("ST-007", "P", "A", 9);
  AddStock("P", "A", "", 5);
  exec("INSERT INTO devices (device_id, name, assigned_store, status) VALUES ('p1', 'Phone', 'ST-002', 'working'), "
       "('p2', 'Other', 'ST-007', 'working')");
  auto r = stock_reset_all(ctx());
  ASSERT_TRUE(r.ok()) << r.error();
  // ST-001 is used again, where deleting the last store would have given a new number.
  EXPECT_EQ((*r)["store_no"], "ST-001");
  EXPECT_EQ((*r)["store_name"], "الاستور الرئيسي");
  EXPECT_EQ((*r)["stores_data"]["created_stores"].size(), 1u);
  EXPECT_EQ((*r)["released_devices"], Json::array({"p1"}));
  // The general stock belongs to no single profile's stores and is emptied whole.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inventory_records"), 0);
  EXPECT_EQ(rows("SELECT store_no FROM stocktake_entries").dump(), R"([{"store_no":"ST-007"}])");
  // Lines of two stores share one batch id, because the reset copies them in one call.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT batch_id) FROM stocktake_trash WHERE reason = 'تصفير كل الجرد'"), 1);
  // The lines of ST-001 and ST-002; the one of ST-007 was not copied.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stocktake_trash"), 2);
  EXPECT_EQ(row("SELECT assigned_store FROM devices WHERE device_id = 'p2'")["assigned_store"], "ST-007");
}

}  // namespace
}  // namespace kestov
