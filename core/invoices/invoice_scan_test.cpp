/*
 * Packages enter an invoice in two ways, as a scanned GS1 code and as an entry typed by hand, and
 * these tests drive both against one draft. They pin the order of the checks, the refusal codes,
 * the rules for repeated serials and the defaults that fill a line. The fixture has two products:
 * one complete, the other stripped of its name, unit and unit price so that the fallbacks show.
 */
#include "core/invoices/scan.h"

#include "core/invoices/invoice_test_support.h"

namespace kestov {
namespace {

using testing_support::gs1;
using testing_support::InvoiceTest;

constexpr const char* GTIN = "06221234567890";
constexpr const char* OTHER_GTIN = "06229999999990";

class InvoiceScan : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    AddProduct("100", "بانادول", GTIN, 4, 25, "PANADOL");
    AddProduct("200", "", OTHER_GTIN, 3.5, 25.5);
    exec("UPDATE products SET unit = '', unit_price = 0 WHERE code = '200'");
    draft_ = NewDraft();
  }
  // Invoice 0 stands for the fixture's draft. A refused scan is still an ok result, so the caller
  // looks at its code.
  Json Scan(const std::string& text, int64_t invoice = 0) {
    auto r = invoice_scan_package(ctx(), invoice ? invoice : draft_, text, "tester");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
  Json Manual(const std::string& code, const Json& qty, const std::string& batch = "B1", const std::string& expiry = "") {
    auto r = invoice_manual_item(ctx(), draft_, code, batch, expiry, qty, "tester", std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
  // This counts stored rows, not quantity: a manual entry of several packages is a single row.
  int64_t Packages() { return scalar("SELECT COUNT(*) FROM scanned_serials"); }
  int64_t draft_ = 0;
};

TEST_F(InvoiceScan, ChecksAnswerInTheirOrderAndWriteNothing) {
  const int64_t confirmed = NewDraft();
  Confirm(confirmed);
  // The literal "10B1\x1D" "21S1" is split because a hex escape takes in all hex digits that
  // follow, so \x1D21 would be read as one character. The separator ends the batch, whose length
  // is not fixed.
  struct Case {
    const char* what;
    std::string text;
    int64_t invoice;
    const char* code;
  } cases[] = {
      {"empty scan", "  ", draft_, "EMPTY"},
      {"batch and serial, no GTIN", "10B1\x1D" "21S1", draft_, "MISSING_GTIN"},
      {"no batch", "01" + std::string(GTIN) + "21S1", draft_, "MISSING_BATCH_OR_SERIAL"},
      // the product is looked at before the invoice
      {"unknown GTIN on a locked invoice", gs1("06220000000007", "B", "S"), confirmed, "ITEM_NOT_FOUND"},
      {"invoice of another profile", gs1(GTIN, "B", "S"), NewDraft(2), "NO_INVOICE"},
      {"confirmed invoice", gs1(GTIN, "B", "S"), confirmed, "INVOICE_LOCKED"},
  };
  for (const auto& c : cases) {
    Json a = Scan(c.text, c.invoice);
    EXPECT_EQ(a["success"], false) << c.what;
    EXPECT_EQ(a["code"], c.code) << c.what;
  }
  EXPECT_EQ(Scan("01" + std::string(GTIN) + "21S1")["message"], "كود QR لا يحتوي على رقم الباتش أو السيريال المطلوب.");
  EXPECT_EQ(Packages(), 0);
}

// Batches are compared without regard to case, so "b1" and "B1" meet on one line, and the third
// package gets its own through its expiry. Three packages at 25 make 75. The raw code is stored as
// it was scanned, with the small "b1".
TEST_F(InvoiceScan, PackagesOfOneBatchAndExpiryShareALine) {
  Json a = Scan(gs1(GTIN, "b1", "S1"));
  EXPECT_EQ(a["code"], "ADDED");
  EXPECT_EQ(a["line_qty"], 1);
  EXPECT_EQ(a["name"], "بانادول");
  Json b = Scan(gs1(GTIN, "B1", "S2"));
  EXPECT_EQ(b["line_qty"], 2);
  EXPECT_EQ(b["message"], "تمت إضافة عبوة واحدة (حبة)، والكمية الحالية: 2.");
  Scan(gs1(GTIN, "B1", "S3", "281231"));  // another expiry: another line
  Json d = Details(draft_);
  ASSERT_EQ(d["lines"].size(), 2u);
  EXPECT_EQ(d["lines"][0]["quantity"], 2);
  EXPECT_EQ(d["total_packages"], 3);
  EXPECT_EQ(d["total_amount"], 75.0);
  EXPECT_EQ(row("SELECT raw_code, raw_gtin_or_barcode FROM scanned_serials WHERE serial_number = 'S1'").dump(),
            Json({{"raw_code", gs1(GTIN, "b1", "S1")}, {"raw_gtin_or_barcode", GTIN}}).dump());
}

// The name is built from the code, the empty unit gets a default word, and the sales price is
// stored as a real number.
TEST_F(InvoiceScan, ProductDefaultsFillTheLine) {
  Json a = Scan(gs1(OTHER_GTIN, "B", "S"));
  EXPECT_EQ(a["name"], "صنف 200");
  Json line = row("SELECT unit, unit_price, typeof(sales_price) AS t FROM invoice_lines");
  EXPECT_EQ(line["unit"], "علبة");
  EXPECT_EQ(line["unit_price"], 3.5);  // unit price 0: the cost price
  EXPECT_EQ(line["t"], "real");
}

// Inside one invoice the serial alone decides. The answer names the product just scanned, not the
// one that holds the serial.
TEST_F(InvoiceScan, DuplicateSerialInThisInvoiceWhateverTheProduct) {
  Scan(gs1(GTIN, "B", "S1"));
  Json again = Scan(gs1(OTHER_GTIN, "C", "S1"));
  EXPECT_EQ(again["code"], "DUPLICATE_IN_CURRENT");
  EXPECT_EQ(again["product_code"], "200");
  EXPECT_EQ(Packages(), 1);
}

// Across invoices a serial blocks when it was confirmed for the same product and has not been
// returned. The refusal names the earlier invoice by its number.
TEST_F(InvoiceScan, SerialOfAConfirmedInvoiceBlocksTheSameProductOnly) {
  const int64_t earlier = NewDraft();
  Scan(gs1(GTIN, "B", "S1"), earlier);
  Confirm(earlier);
  Json blocked = Scan(gs1(GTIN, "B", "S1"));
  EXPECT_EQ(blocked["code"], "ALREADY_CONFIRMED");
  EXPECT_EQ(blocked["prev_invoice"], Details(earlier)["invoice_number"]);
  EXPECT_EQ(Scan(gs1(OTHER_GTIN, "B", "S1"))["code"], "ADDED");  // another product
  // once returned, the serial can be received again
  exec("UPDATE scanned_serials SET is_returned = 1 WHERE invoice_id = ?", {earlier});
  // A fresh draft is needed because the other product has just put S1 into draft_, where any
  // further S1 would be a duplicate.
  const int64_t third = NewDraft();
  EXPECT_EQ(Scan(gs1(GTIN, "B", "S1"), third)["code"], "ADDED");
}

TEST_F(InvoiceScan, ManualQuantityReaders) {
  // Null, 0, false and empty text count as one package, and so does -4. Text is read from its
  // leading number, so "2.9" gives 2 and " 5 boxes" gives 5.
  struct Case {
    Json value;
    int64_t added;
  } cases[] = {
      {nullptr, 1}, {0, 1}, {false, 1}, {"", 1}, {"3", 3}, {3, 3}, {"2.9", 2}, {-4, 1}, {" 5 boxes", 5},
  };
  for (const auto& c : cases) {
    Json a = Manual("100", c.value);
    EXPECT_EQ(a["added_qty"], c.added) << c.value.dump();
  }
  // Text without a leading number is an error instead of a refusal, and so is true, although false
  // is accepted as 1.
  for (const Json& bad : {Json("abc"), Json(true)}) {
    auto r = invoice_manual_item(ctx(), draft_, "100", "", "", bad, "t", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid literal for int() with base 10: '" + value_as_string(bad) + "'");
  }
}

TEST_F(InvoiceScan, ManualLineDefaultsAndRefusals) {
  Json a = Manual("100", 2, "", "");
  EXPECT_EQ(a["batch"], "BATCH1");
  EXPECT_EQ(a["expiry"], "2027-12-31");
  EXPECT_EQ(a["name"], "PANADOL");  // the English name first
  EXPECT_EQ(a["message"], "تمت إضافة 2 عبوة من الصنف (PANADOL) بنجاح.");
  EXPECT_TRUE(a["serial"].get<std::string>().starts_with("MANUAL-"));
  // "batch1" joins the line that the default BATCH1 opened, so 2 and 3 make 5 packages, kept as
  // two stored rows.
  Json b = Manual("100", 3, "batch1", "");
  EXPECT_EQ(b["line_qty"], 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scanned_serials"), 2);
  EXPECT_EQ(Manual("  ", 1)["message"], "يرجى كتابة كود الصنف أو الباركود أو GTIN.");
  EXPECT_FALSE(Manual("  ", 1).contains("code"));
  // The product is looked up first. Were the quantity read before it, "abc" would end in an error
  // and not in this answer.
  EXPECT_EQ(Manual("nothing", "abc")["code"], "ITEM_NOT_FOUND");  // before the quantity
  Confirm(draft_);
  Json locked = Manual("100", 1);
  EXPECT_EQ(locked["message"], "الفاتورة غير موجودة أو معتمدة.");
  EXPECT_FALSE(locked.contains("code"));
}

// The first entry is the largest int64_t, so adding 5 cannot be held. The call must fail instead
// of storing a wrapped quantity.
TEST_F(InvoiceScan, ManualQuantityThatOverflowsTheLineFails) {
  Manual("100", "9223372036854775807");
  auto r = invoice_manual_item(ctx(), draft_, "100", "B1", "", Json(5), "t", std::nullopt);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace kestov
