/*
 * Runs the invoice edits against a test database and checks both the answer texts and the rows
 * left behind. The fixture gives each test one product and one empty draft; packages come in
 * through the real scan function, so quantities and totals start out as scanning leaves them. The
 * tests then edit, confirm or return, and read the result back with plain SQL or through Details.
 * Refusals are compared by their exact message, which makes those texts part of the tested
 * behaviour.
 */
#include "core/invoices/edits.h"

#include "core/invoices/invoice_test_support.h"
#include "core/invoices/scan.h"

namespace kestov {
namespace {

using testing_support::gs1;
using testing_support::InvoiceTest;

// Registered for product 100 in SetUp and built into the scanned codes, so both places must use
// the same value.
constexpr const char* GTIN = "06221234567890";

class InvoiceEdits : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    AddProduct("100", "بانادول", GTIN, 4, 25);
    draft_ = NewDraft();
  }
  // An invoice of 0 stands for the fixture's draft. The returned id is the highest in the table,
  // which is the new package as long as ids grow with each insert.
  int64_t Scan(const std::string& serial, int64_t invoice = 0) {
    auto r = invoice_scan_package(ctx(), invoice ? invoice : draft_, gs1(GTIN, "B", serial), "t");
    EXPECT_TRUE(r.ok() && (*r)["success"] == true) << (r.ok() ? r->dump() : r.error());
    return scalar("SELECT MAX(id) FROM scanned_serials");
  }
  // A refusal passes the check, because it is a successful Result. An error fails the test and
  // gives an empty text, so the value is not read from a failed Result.
  std::string Message(const Result<Json>& r) {
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? (*r)["message"].get<std::string>() : "";
  }
  // Takes the largest quantity over the whole table, so it suits tests with one line. Without
  // lines MAX is null and the answer is -1, which no real quantity matches.
  int64_t LineQty() { return scalar("SELECT COALESCE(MAX(quantity), -1) FROM invoice_lines"); }
  int64_t draft_ = 0;
};

// The typed row and the scan share product and batch and land on one line: 10 + 1 = 11. Deleting
// the scan must give back 10, not count the remaining rows as single packages.
TEST_F(InvoiceEdits, DeletingAScannedPackageKeepsATypedRowsQuantity) {
  auto typed = invoice_manual_item(ctx(), draft_, "100", "B", "2027-12-31", Json(10), "t", std::nullopt);
  ASSERT_TRUE(typed.ok());
  const int64_t package = Scan("S1");
  EXPECT_EQ(LineQty(), 11);
  EXPECT_EQ(Message(delete_invoice_serial(ctx(), draft_, package)), "تم حذف العبوة بنجاح وتحديث الكمية.");
  EXPECT_EQ(LineQty(), 10);
  EXPECT_EQ(Details(draft_)["total_packages"], 10);
}

// Deleting a package recounts the line from what remains, so the 10 set by hand does not become 9:
// three scans less one give 2.
TEST_F(InvoiceEdits, DeletingPackagesRecountsAfterAHandEdit) {
  const int64_t a = Scan("S1");
  Scan("S2");
  const int64_t c = Scan("S3");
  const int64_t line = scalar("SELECT id FROM invoice_lines");
  // The quantity is passed as text to show that it is parsed, while new_quantity comes back as a
  // number.
  auto edited = update_invoice_line_qty(ctx(), draft_, line, Json("10"));
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ((*edited)["new_quantity"], 10);
  ASSERT_TRUE(delete_invoice_serial(ctx(), draft_, c).ok());
  EXPECT_EQ(LineQty(), 2);
  ASSERT_TRUE(delete_invoice_serial(ctx(), draft_, a).ok());
  // One package is left at this point, so the query without a condition finds the second scan.
  ASSERT_TRUE(delete_invoice_serial(ctx(), draft_, scalar("SELECT id FROM scanned_serials")).ok());
  EXPECT_EQ(LineQty(), -1);  // the last package takes the line with it
  EXPECT_EQ(Message(delete_invoice_serial(ctx(), draft_, a)), "لم يتم العثور على السيريال المحدد.");
}

TEST_F(InvoiceEdits, QuantityEditChecks) {
  Scan("S1");
  const int64_t line = scalar("SELECT id FROM invoice_lines");
  // "0.5" belongs here because its leading integer is 0; it is refused as too low, not reported as
  // unreadable.
  for (const Json& low : {Json(0), Json("0.5"), Json("-2")})
    EXPECT_EQ(Message(update_invoice_line_qty(ctx(), draft_, line, low)), "يجب أن تكون الكمية أكبر من الصفر (1 على الأقل).");
  // Text with no leading integer gives a failed Result, unlike the refusals around it.
  EXPECT_FALSE(update_invoice_line_qty(ctx(), draft_, line, Json("abc")).ok());
  EXPECT_EQ(Message(update_invoice_line_qty(ctx(), 999, line, Json(2))), "الفاتورة غير موجودة");
  EXPECT_EQ(Message(update_invoice_line_qty(ctx(), draft_, line + 9, Json(2))), "سطر البند غير موجود في هذه الفاتورة");
  // From here on the same line and quantity are refused because of the status alone.
  Confirm(draft_);
  EXPECT_EQ(Message(update_invoice_line_qty(ctx(), draft_, line, Json(2))), "الفاتورة معتمدة ولا يمكن تعديل كمياتها");
  EXPECT_EQ(Message(clear_invoice(ctx(), draft_)), "لا يمكن تفريغ فاتورة معتمدة.");
  EXPECT_EQ(Message(delete_invoice_line(ctx(), draft_, line)), "لا يمكن حذف سطور من فاتورة معتمدة.");
}

// Clearing removes lines and packages but keeps the invoice as a draft that can be filled again.
TEST_F(InvoiceEdits, ClearKeepsAnEmptyDraft) {
  Scan("S1");
  EXPECT_EQ(Message(clear_invoice(ctx(), draft_)), "تم مسح وتفريغ جميع أصناف الفاتورة بالكامل بنجاح.");
  Json d = Details(draft_);
  EXPECT_EQ(d["status"], "draft");
  EXPECT_EQ(d["lines"], Json::array());
  EXPECT_EQ(d["total_items"], 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scanned_serials"), 0);
  EXPECT_EQ(Message(clear_invoice(ctx(), 0)), "الفاتورة غير موجودة.");
}

TEST_F(InvoiceEdits, ConfirmOnceAndKeepTheFirstTime) {
  // Nothing has been scanned yet, so the stored package total is 0 and confirming is refused.
  EXPECT_EQ(Message(confirm_invoice(ctx(), draft_)), "لا يمكن اعتماد فاتورة فارغة بدون عبوات ممسوحة.");
  Scan("S1");
  auto done = confirm_invoice(ctx(), draft_);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ((*done)["success"], true);
  // An old date makes a second write visible; two confirmations moments apart could otherwise
  // carry the same timestamp.
  exec("UPDATE invoices SET confirmed_at = '2020-01-01 00:00:00' WHERE id = ?", {draft_});
  EXPECT_EQ((*confirm_invoice(ctx(), draft_))["success"], true);
  EXPECT_EQ(Details(draft_)["confirmed_at"], "2020-01-01 00:00:00");
  EXPECT_EQ(scalar("SELECT is_confirmed FROM scanned_serials"), 1);
  EXPECT_EQ(Message(confirm_invoice(ctx(), 0)), "الفاتورة غير موجودة.");
}

TEST_F(InvoiceEdits, ReturnsFindOnlyConfirmedPackagesOnce) {
  Scan("S1");
  // The serial exists but its invoice is still a draft, so the lookup does not see it.
  EXPECT_EQ(Message(return_package(ctx(), "S1", "", "r", "u")), "لم يتم العثور على سيريال معتمد مطابق للبيانات المدخلة.");
  ASSERT_TRUE(confirm_invoice(ctx(), draft_).ok());
  const std::string number = Details(draft_)["invoice_number"];
  EXPECT_EQ(Message(return_package(ctx(), " ", "", "r", "u")), "رقم السيريال غير صالح");
  // Spaces are not an empty invoice number: the filter is still applied and finds nothing,
  // although S1 is confirmed by now.
  EXPECT_EQ(Message(return_package(ctx(), "S1", "   ", "r", "u")), "لم يتم العثور على سيريال معتمد مطابق للبيانات المدخلة.");
  // The spaces around the serial are trimmed before the search, and the message and the log carry
  // the trimmed form.
  EXPECT_EQ(Message(return_package(ctx(), " S1 ", number, "تالف", "u")),
            "تم توثيق إرجاع العبوة (السيريال: S1) بنجاح وحفظ سجل العملية كاملاً.");
  EXPECT_EQ(row("SELECT serial_number, invoice_number, return_reason, returned_by FROM returns_log").dump(),
            Json({{"serial_number", "S1"}, {"invoice_number", number}, {"return_reason", "تالف"}, {"returned_by", "u"}})
                .dump());
  EXPECT_EQ(Message(return_package(ctx(), "S1", "", "r", "u")), "هذا السيريال مسجل كمرتجع بالفعل مسبقاً.");
  EXPECT_EQ(Details(draft_)["total_packages"], 1);  // a return changes no line or total
}

// After the second receipt S1 has two confirmed rows, one returned and one not. The second return
// must pick the open one, which brings the count of returned rows to 2; picking the first again
// would be refused.
TEST_F(InvoiceEdits, AReceivedAgainPackageCanBeReturnedAgain) {
  Scan("S1");
  ASSERT_TRUE(confirm_invoice(ctx(), draft_).ok());
  ASSERT_EQ((*return_package(ctx(), "S1", "", "r", "u"))["success"], true);
  const int64_t second = NewDraft();
  Scan("S1", second);
  ASSERT_TRUE(confirm_invoice(ctx(), second).ok());
  EXPECT_EQ((*return_package(ctx(), "S1", "", "r", "u"))["success"], true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scanned_serials WHERE is_returned = 1"), 2);
}

}  // namespace
}  // namespace kestov
