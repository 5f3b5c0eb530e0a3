// The invoice routes at the dispatcher: which invoice is meant, what each
// route adds to its service's answer, and the events.
#include "core/api/wrapper.h"
#include "core/invoices/invoice_test_support.h"

namespace kestov {
namespace {

using testing_support::gs1;
using testing_support::InvoiceTest;

constexpr const char* GTIN = "06221234567890";

// Requests go through handle_api_request as the server would pass them, always as an admin, so
// these tests say nothing about permissions. The one product card has both an Arabic and an
// English name, which lets a test see which of them a route shows.
class InvoiceRoutes : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    AddProduct("100", "بانادول", GTIN, 4, 25, "Panadol Extra");
  }
  // The default OcrHook is empty, and an empty device id stands for a caller without a device. A
  // test passes either one just where it matters.
  ApiCallResult Call(const std::string& method, const std::string& path, Json body = Json::object(),
                     QueryMap query = {}, OcrHook ocr = OcrHook(), std::string device_id = "") {
    ApiRequest r;
    r.device_id = std::move(device_id);
    r.method = method;
    r.path = path;
    r.body = std::move(body);
    r.query = std::move(query);
    r.is_admin = true;
    r.peer_ip = "127.0.0.1";
    return handle_api_request(db(), r, ocr);
  }
  ApiCallResult Post(const std::string& path, Json body) { return Call("POST", path, std::move(body)); }
  // Events come back in the order they were recorded. The payload is a text column and has to be
  // parsed before its keys can be checked.
  Json Events() { return rows("SELECT type, payload FROM sync_events ORDER BY seq"); }
};

// The blanks around the code and the user name are trimmed. The second scan names no invoice and
// finds the draft made by the first, where the serial already is. The last text holds a batch but
// no GTIN: it is refused with status 200 and an empty parsed_qr. All three scans record an
// invoice_updated event, including the two that added nothing.
TEST_F(InvoiceRoutes, ScanWithoutAnInvoiceMakesOneDraftAndReusesIt) {
  auto first = Post("/api/invoice/scan", {{"qr_text", " " + gs1(GTIN, "B1", "S1") + " "}, {"user_name", " Sara "}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["code"], "ADDED");
  EXPECT_EQ(first.body["invoice"]["user_name"], "Sara");
  EXPECT_EQ(first.body["parsed_qr"]["serial"], "S1");
  const int64_t id = first.body["invoice"]["id"];
  auto second = Post("/api/invoice/scan", {{"qr_text", gs1(GTIN, "B1", "S1")}});
  EXPECT_EQ(second.body["code"], "DUPLICATE_IN_CURRENT");
  EXPECT_EQ(second.body["invoice"]["id"], id);
  auto bad = Post("/api/invoice/scan", {{"qr_text", "10B1"}});
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body["parsed_qr"], Json::object());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_events WHERE type = 'invoice_updated'"), 3);
}

// The phone route names no invoice and reports the id it used in its event. The batch "b1" comes
// back in upper case.
TEST_F(InvoiceRoutes, PhoneScanIntoTheActiveInvoice) {
  auto r = Post("/api/mobile/scan", {{"code", gs1(GTIN, "b1", "S9")}, {"target", "invoice"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["success"], true);
  EXPECT_EQ(r.body["event"]["target"], "invoice");
  EXPECT_EQ(r.body["event"]["product_name"], "بانادول");
  EXPECT_EQ(r.body["event"]["batch"], "B1");
  EXPECT_EQ(r.body["event"]["invoice_id"], r.body["invoice"]["id"]);
  Json types = Json::array();
  for (const auto& e : Events()) types.push_back(e["type"]);
  // The order is part of the check: the change of the invoice is recorded before the phone scan.
  EXPECT_EQ(types, Json::array({"invoice_updated", "mobile_scan"}));
}

TEST_F(InvoiceRoutes, ReadRoutes) {
  const int64_t id = NewDraft();
  EXPECT_EQ(Call("GET", "/api/invoices/get", {}, {{"id", " " + std::to_string(id) + " "}}).status, 200);
  // Blanks around an id are accepted, but a sign, a decimal point or an empty text is not an id
  // and answers as an invoice that does not exist.
  for (const char* bad : {"abc", "+1", "1.0", ""}) {
    auto r = Call("GET", "/api/invoices/get", {}, {{"id", bad}});
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body["message"], "الفاتورة غير موجودة");
  }
  auto stats = Call("GET", "/api/stats");
  // The counts are sent as they are, without the success key that other routes add.
  EXPECT_FALSE(stats.body.contains("success"));
  EXPECT_EQ(stats.body["products_count"], 1);
  // The route does not hand a negative limit on as it stands: list_invoices itself answers -5 with
  // an empty list, while here the one invoice is returned.
  EXPECT_EQ(Call("GET", "/api/invoices/list", {}, {{"limit", "-5"}}).body["invoices"].size(), 1u);
}

TEST_F(InvoiceRoutes, EditsWithoutAnIdNeverReachTheActiveDraft) {
  const int64_t id = NewDraft();
  // An open draft exists, yet these three routes do not fall back to it when the id is missing.
  // They answer 200 with success false and an empty invoice.
  for (const char* path : {"/api/invoice/confirm", "/api/invoice/delete-line", "/api/invoice/delete-serial"}) {
    auto r = Post(path, Json::object());
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body["success"], false) << path;
    EXPECT_EQ(r.body["invoice"], Json::object()) << path;
  }
  // Clearing lines does fall back: without an id it answers with the active draft.
  auto cleared = Post("/api/invoice/clear-lines", Json::object());
  EXPECT_EQ(cleared.body["invoice"]["id"], id);
  // An unreadable quantity is an error of the service, not a refusal, and so becomes status 400
  // with the error text as the message.
  auto qty = Post("/api/invoice/update-line-qty", {{"quantity", "abc"}});
  EXPECT_EQ(qty.status, 400);
  EXPECT_EQ(qty.body["message"], "invalid literal for int() with base 10: 'abc'");
}

TEST_F(InvoiceRoutes, CommitAddsTheReadLines) {
  // A line without a product code is passed over and does not count as an error. Quantity 0 is
  // taken as one package, which gives the 1 in added_packages. The unknown code gives one error
  // that starts with the code as read.
  auto r = Post("/api/invoice/ai/commit",
                {{"lines", Json::array({{{"product_code", ""}}, {{"product_code", "100"}, {"quantity", 0}},
                                        {{"product_code", "nope"}, {"quantity", 2}}})}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["success"], true);
  EXPECT_EQ(r.body["added_packages"], 1);
  EXPECT_EQ(r.body["errors"], Json::array({"nope: لم يتم العثور على الصنف (nope)."}));
  EXPECT_EQ(r.body["message"], "تمت إضافة 1 عبوة من الفاتورة المقروءة (تعذر 1 سطر)");
  // With no lines at all the commit still answers, and the part about failed lines is left out of
  // the message.
  auto none = Post("/api/invoice/ai/commit", Json::object());
  EXPECT_EQ(none.body["message"], "تمت إضافة 0 عبوة من الفاتورة المقروءة");
}

TEST_F(InvoiceRoutes, ExtractReadsTextOrTheImageThroughTheHook) {
  // Blank text counts as no text, and the dump also fixes the order of the two keys.
  auto blank = Post("/api/invoice/ai/extract", {{"text", "   "}});
  EXPECT_EQ(blank.body.dump(), R"({"success":false,"message":"لا يوجد نص أو صورة للقراءة"})");
  // Matching is on unless the body turns it off, and then the items have no match key at all
  // instead of a null one.
  auto plain = Post("/api/invoice/ai/extract", {{"text", "Panadol Extra 3"}, {"match", false}});
  EXPECT_EQ(plain.body["mode"], "local-text");
  EXPECT_FALSE(plain.body["items"][0].contains("match"));
  auto matched = Post("/api/invoice/ai/extract", {{"text", "Panadol Extra 3"}});
  EXPECT_EQ(matched.body["items"][0]["match"]["code"], "100");
  // The hook stands in for reading an image: it fails for the text "bad" and gives one product
  // line for any other.
  OcrHook hook = [](const std::string& image) -> Result<std::string> {
    if (image == "bad") return Error{"broken"};
    return std::string("Panadol Extra 2\n");
  };
  // The image is an object here, not a string, and the request still reaches the hook and is read.
  auto read = Call("POST", "/api/invoice/ai/extract", {{"image", Json::object({{"x", 1}})}}, {}, hook);
  EXPECT_EQ(read.body["mode"], "windows-ocr");
  auto failed = Call("POST", "/api/invoice/ai/extract", {{"image", "bad"}}, {}, hook);
  EXPECT_EQ(failed.body["message"], "تعذر قراءة الصورة: broken");
}

// The return fails because no package has this serial, yet an event is recorded. Its payload must
// not carry an invoice_id, since no invoice was touched.
TEST_F(InvoiceRoutes, ReturnsRecordAnEmptyPayload) {
  auto r = Post("/api/returns/process", {{"serial_number", "none"}});
  EXPECT_EQ(r.body["success"], false);
  const Json payload = Json::parse(Events()[0]["payload"].get<std::string>());
  EXPECT_FALSE(payload.contains("invoice_id")) << payload.dump();
}

// Every record that keeps the user name its caller typed keeps the caller's
// device beside it, so a draft, a package or a return can be traced to the
// tablet or phone it came from.
TEST_F(InvoiceRoutes, WritersKeepTheCallersDeviceBesideTheName) {
  // Serial S1 is received from "desk-1" while the writers below run as "tab-7", so the two devices
  // cannot be mistaken for each other in the checks.
  const std::string package = gs1(GTIN, "B1", "S1");
  // A confirmed package of another device, for the return to find.
  ASSERT_EQ(Call("POST", "/api/invoice/scan", {{"qr_text", package}}, {}, {}, "desk-1").status, 200);
  // The scan named no invoice and made a draft of its own, which is therefore the newest one.
  const int64_t received = scalar("SELECT MAX(id) FROM invoices");
  Confirm(received);
  struct Writer {
    const char* path;
    Json body;
    const char* stored;  // the name and the device of the newest row written
  };
  // The return of S1 is listed twice because it writes in two places, the package row and the
  // returns log, and each entry checks one of them.
  const Writer writers[] = {
      {"/api/invoice/new", {{"user_name", "Sara"}},
       "SELECT user_name AS name, device_id AS device FROM invoices ORDER BY id DESC LIMIT 1"},
      {"/api/invoice/scan", {{"qr_text", gs1(GTIN, "B1", "S2")}, {"user_name", "Sara"}},
       "SELECT user_name AS name, device_id AS device FROM scanned_serials ORDER BY id DESC LIMIT 1"},
      {"/api/invoice/manual-item", {{"gtin", GTIN}, {"batch", "B2"}, {"expiry", "2027-01"}, {"user_name", "Sara"}},
       "SELECT user_name AS name, device_id AS device FROM scanned_serials ORDER BY id DESC LIMIT 1"},
      {"/api/returns/process", {{"serial_number", "S1"}, {"user_name", "Sara"}},
       "SELECT returned_by AS name, returned_by_device AS device FROM scanned_serials WHERE serial_number = 'S1'"},
      {"/api/returns/process", {{"serial_number", "S1"}, {"user_name", "Sara"}},
       "SELECT returned_by AS name, device_id AS device FROM returns_log ORDER BY id DESC LIMIT 1"},
  };
  for (const Writer& w : writers) {
    // Without this reset the second return would find S1 already returned. For the other writers
    // it changes nothing.
    exec("UPDATE scanned_serials SET is_returned = 0 WHERE serial_number = 'S1'");
    auto r = Call("POST", w.path, w.body, {}, {}, "tab-7");
    ASSERT_EQ(r.status, 200) << w.path << r.body.dump();
    EXPECT_EQ(r.body["success"], true) << w.path << r.body.dump();
    EXPECT_EQ(rows(w.stored), Json::array({{{"name", "Sara"}, {"device", "tab-7"}}})) << w.stored;
  }
  // The return stored its device in returned_by_device. The device that received the package must
  // still be the first one.
  EXPECT_EQ(rows("SELECT device_id FROM scanned_serials WHERE serial_number = 'S1'"),
            Json::array({{{"device_id", "desk-1"}}}));
}

TEST_F(InvoiceRoutes, InvoiceAnswersKeepTheirShape) {
  auto made = Call("POST", "/api/invoice/new", {{"user_name", "Sara"}}, {}, {}, "tab-7");
  ASSERT_EQ(made.status, 200);
  std::vector<std::string> keys;
  for (auto& [k, v] : made.body["invoice"].items()) keys.push_back(k);
  // The list is compared in order and holds no device_id: the device is stored with the invoice
  // but not sent to clients.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "invoice_number", "invoice_date", "status", "total_items",
                                            "total_packages", "total_amount", "user_name", "notes", "created_at",
                                            "confirmed_at", "profile_id", "legacy_profile_id", "lines"}));
  auto listed = Call("GET", "/api/invoices/list");
  ASSERT_EQ(listed.body["invoices"].size(), 1u);
  EXPECT_FALSE(listed.body["invoices"][0].contains("device_id"));
  // A caller that proved no device leaves the column empty.
  Post("/api/invoice/new", {{"user_name", "Ali"}});
  EXPECT_EQ(rows("SELECT device_id FROM invoices ORDER BY id"),
            Json::array({{{"device_id", "tab-7"}}, {{"device_id", ""}}}));
}

}  // namespace
}  // namespace kestov
