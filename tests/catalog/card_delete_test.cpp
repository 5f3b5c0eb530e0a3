// Deleting one card, a list of cards or the whole catalogue through the real
// server, with the change, audit and event rows each leaves.
#include <chrono>
#include <thread>

#include "core/api/wrapper.h"
#include "tests/support/catalog_host.h"

namespace kestov {
namespace {

using testing_support::CatalogHost;

// Sends delete requests to the running server, then reads the tables by SQL to see which rows went
// and what trail they left. Tests fill the catalogue with save, add_cards and add_alias, call del,
// and compare products, barcodes, aliases, change rows, audit rows and events. The cards from
// add_cards leave no change, audit or event rows, so the counts in those tables belong to the
// deletion alone unless save was used too. The last test bypasses HTTP and hands a request to the
// API handler on the writer, which lets it pose as a device without admin rights.
class CardDelete : public CatalogHost {
 protected:
  // A deletion that finds nothing to do also answers 200, so callers must read success from the
  // returned body.
  Json del(const Json& body) {
    auto r = host_.post("/api/catalog/delete", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  std::vector<JsonRow> events() { return rows("SELECT type, payload FROM sync_events ORDER BY seq"); }
  // An event's payload without the keys the wrapper adds.
  static Json payload(const JsonRow& event) {
    // The payload column holds JSON as text and has to be parsed before keys can be removed.
    // Erasing a key that is absent does nothing.
    Json p = Json::parse(event["payload"].get<std::string>());
    p.erase("__profile_id");
    return p;
  }
  void add_alias(const std::string& name, const std::string& code) {
    on_writer([&](Db& db) {
      ASSERT_TRUE(sql_execute(db, "INSERT INTO product_aliases (invoice_name, product_code) VALUES (?, ?)", {name, code}).ok());
    });
  }
};

TEST_F(CardDelete, NothingToDeleteAnswersFailureAndWritesNothing) {
  add_cards("K", 1, 2, "Kept");
  // None of these names a usable code: missing, null, blank, the text NULL, an empty list. The
  // last gives codes as plain text although card K1 exists, so a text is not taken for a list of
  // one.
  const Json bodies[] = {Json::object(), Json{{"code", nullptr}}, Json{{"code", "   "}}, Json{{"code", "NULL"}},
                         Json{{"codes", Json::array()}}, Json{{"codes", "K1"}}};
  for (const auto& body : bodies) {
    EXPECT_EQ(del(body).dump(), R"({"success":false,"message":"فشل الحذف"})") << body.dump();
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM catalog_changes"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_logs"), 0);
  EXPECT_TRUE(events().empty());
}

TEST_F(CardDelete, OneCardGoesWithItsBarcodesAliasesAndLeavesItsTrail) {
  save(Json{{"code", "1001"}, {"name_en", "Panadol"}, {"barcode_list", {"5550001"}}, {"gtin_list", {"06221234567890"}}});
  add_alias("PANADOL 500 TAB", "1001");
  // An alias of another code, which must survive: the alias count below is 1, not 0.
  add_alias("OTHER", "2002");
  // Read before the deletion, because old_values is compared with this dump byte for byte, key
  // order included.
  Json card = host_.get("/api/catalog/product?code=1001").json()["product"];

  // The code goes out as a number while the card holds it as text; the two must still match.
  EXPECT_EQ(del(Json{{"code", 1001}}).dump(), R"({"success":true,"message":"تم حذف بطاقة الصنف بنجاح"})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_barcodes"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_aliases"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_search"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM catalog_changes WHERE code = '1001'"), 2);  // the save, the deletion

  // Filtered by action, since the save that made the card wrote an audit row of its own.
  auto audit = rows("SELECT entity_id, action, old_values, new_values, details, user_name FROM audit_logs "
                    "WHERE action = 'delete'");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["entity_id"], "1001");
  EXPECT_EQ(audit[0]["old_values"], card.dump());
  EXPECT_EQ(audit[0]["new_values"], "");
  EXPECT_EQ(audit[0]["details"], "حذف بطاقة الصنف");
  EXPECT_EQ(audit[0]["user_name"], "المسؤول");

  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["type"], "catalog_deleted");
  EXPECT_EQ(payload(ev[1]).dump(), R"({"code":1001})");  // the value as sent
}

TEST_F(CardDelete, ACodeWithoutACardStillCountsAsDeleted) {
  // The empty list does not count as a list request, so the single code is used. The change row
  // gets the trimmed code, the event keeps the spaces, and no audit row appears because no card
  // was there.
  EXPECT_EQ(del(Json{{"code", " GHOST "}, {"codes", Json::array()}})["success"], true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM catalog_changes WHERE code = 'GHOST'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_logs"), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(payload(ev[0]).dump(), R"({"code":" GHOST "})");
}

TEST_F(CardDelete, ALongListGoesInChunksWithOneChangeRowPerCode) {
  add_cards("B", 0, 1300, "Bulk");
  // Saves over the existing B5 to give it a barcode. This adds a change row, which is why
  // changes_before is read only afterwards.
  save(Json{{"code", "B5"}, {"name_en", "Bulk"}, {"barcode_list", {"777"}}});
  add_alias("bulk five", "B5");
  Json codes = Json::array();
  for (int i = 0; i < 1200; ++i) codes.push_back("B" + std::to_string(i));
  codes.push_back("B7");      // twice
  codes.push_back(" null ");  // cleans to nothing
  codes.push_back("NOPE");    // no such card
  const int64_t changes_before = scalar("SELECT COUNT(*) FROM catalog_changes");

  // A filled list wins over the single code: B1250 is ignored and stays among the 1300 - 1200 =
  // 100 cards left.
  Json answer = del(Json{{"codes", codes}, {"code", "B1250"}});
  // Counts cards removed, not codes sent: of 1203 entries one cleans to nothing, and neither the
  // second B7 nor NOPE removes a card.
  EXPECT_EQ(answer.dump(), R"({"success":true,"deleted_count":1200,"message":"تم حذف 1200 صنف بنجاح"})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), 100);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products WHERE code = 'B1250'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_barcodes"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_aliases"), 0);

  // The last 1202 rows by seq are those of this deletion: 1200 cards, then the repeated B7 at
  // index 1200 and NOPE at 1201.
  auto changes = rows("SELECT code, ts FROM catalog_changes WHERE seq > (SELECT MAX(seq) - 1202 FROM catalog_changes) ORDER BY seq");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM catalog_changes") - changes_before, 1202);
  ASSERT_EQ(changes.size(), 1202u);
  EXPECT_EQ(changes[1200]["code"], "B7");
  EXPECT_EQ(changes[1201]["code"], "NOPE");
  // One time for the whole deletion, even across chunks. The change feed keeps rows of equal time
  // on one page, so differing times would let a page end inside a deletion.
  for (const auto& c : changes) EXPECT_EQ(c["ts"], changes[0]["ts"]);

  auto audit = rows("SELECT entity_id, action, old_values, new_values, details FROM audit_logs WHERE action = 'bulk_delete'");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].dump(), R"({"entity_id":"bulk","action":"bulk_delete","old_values":"","new_values":"{\"count\":1200}",)"
                             R"("details":"حذف مجمع لـ 1200 صنف"})");
  auto ev = events();
  EXPECT_EQ(ev.back()["type"], "catalog_bulk_deleted");
  Json p = payload(ev.back());
  // The event repeats the list as sent, with the repeat and the entry that cleans to nothing.
  EXPECT_EQ(p["codes"], codes);
  EXPECT_EQ(p["count"], 1200);
}

TEST_F(CardDelete, AListThatCleansToNothingDeletesNothing) {
  add_cards("K", 1, 2, "Kept");
  // The list has entries, so it is handled as a list and succeeds with a count of 0, unlike an
  // empty list, which answers failure. An event is still written.
  Json answer = del(Json{{"codes", {"", " ", nullptr}}});
  EXPECT_EQ(answer.dump(), R"({"success":true,"deleted_count":0,"message":"تم حذف 0 صنف بنجاح"})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM catalog_changes"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_logs"), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(payload(ev[0]).dump(), R"({"codes":[""," ",null],"count":0})");
}

TEST_F(CardDelete, ClearingEmptiesTheCatalogueAndStartsANewGeneration) {
  add_cards("C", 0, 20, "Clear");
  add_alias("x", "C1");
  const int64_t generation = scalar("SELECT v FROM meta WHERE k = 'snapshot_gen'");
  // The check below wants a strictly greater generation, so some time passes between reading the
  // old one and clearing.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The number 1 is enough to switch clear_all on, and it overrides both the list and the code.
  Json answer = del(Json{{"clear_all", 1}, {"codes", {"C1"}}, {"code", "C2"}});
  EXPECT_EQ(answer.dump(), R"({"success":true,"message":"تم تفريغ دليل الأصناف بالكامل بنجاح"})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products") + scalar("SELECT COUNT(*) FROM product_barcodes") +
                scalar("SELECT COUNT(*) FROM product_aliases"),
            0);
  auto changes = rows("SELECT code FROM catalog_changes");
  ASSERT_EQ(changes.size(), 1u);
  // A single row with code * stands for the whole clearing; the change feed answers such a row
  // with a full reset.
  EXPECT_EQ(changes[0]["code"], "*");
  EXPECT_GT(scalar("SELECT v FROM meta WHERE k = 'snapshot_gen'"), generation);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "catalog_cleared");
  EXPECT_EQ(payload(ev[0]), Json::object());
}

TEST_F(CardDelete, OtherDevicesMayDeleteOneCardButNotAListOrEverything) {
  add_cards("D", 0, 3, "Device");
  // Requests through host_ may delete lists, so the refusal is reached only by building the
  // request here with is_admin off.
  auto as_other_device = [&](Json body) {
    ApiRequest req;
    req.method = "POST";
    req.path = "/api/catalog/delete";
    req.body = std::move(body);
    req.is_admin = false;
    req.peer_ip = "192.168.1.20";
    return on_writer([&](Db& db) { return handle_api_request(db, req, OcrHook()); });
  };
  const char* refusal = R"({"success":false,"admin_only":true,"message":"هذه العملية متاحة من الجهاز الرئيسي فقط."})";
  auto list = as_other_device(Json{{"codes", {"D0", "D1"}}});
  EXPECT_EQ(list.status, 403);
  EXPECT_EQ(list.body.dump(), refusal);
  auto clear = as_other_device(Json{{"clear_all", true}});
  EXPECT_EQ(clear.status, 403);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM catalog_changes"), 0);

  // An empty list beside a code is a single deletion and is therefore allowed: 3 cards become 2.
  auto one = as_other_device(Json{{"codes", Json::array()}, {"code", "D2"}});
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body["success"], true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), 2);
}

}  // namespace
}  // namespace kestov
