/*
 * Two table tests pin how header texts become columns and how expiry cells become dates, and the
 * fixture tests then send whole chunks into a real draft. Rows pass through
 * commit_invoice_import_rows, and the checks compare its counts with what the database and the
 * invoice details hold afterwards. The product card and the draft made in SetUp are the shared
 * state, and a test may point draft_ at another invoice before it sends a chunk.
 */
#include "core/invoices/import.h"

#include "core/invoices/invoice_test_support.h"

namespace kestov {
namespace {

using testing_support::InvoiceTest;

// Aliases match inside a header, so "Barcode" serves Gtin and also Code, and one column may feed
// two fields. The answer is the header as written: " QR_CODE " keeps its case and its blanks.
TEST(InvoiceImportColumns, AliasOrderDecidesBeforeColumnOrder) {
  struct Case {
    std::vector<Json> headers;
    ImportField field;
    const char* column;  // nullptr: no column
  } cases[] = {
      {{"Code", "Product Name"}, ImportField::Code, "Product Name"},  // "product" comes first
      {{"Code", "Product Name"}, ImportField::Name, "Product Name"},
      {{"Barcode", "Qty"}, ImportField::Gtin, "Barcode"},
      {{"Barcode", "Qty"}, ImportField::Code, "Barcode"},  // through "code"
      {{"Barcode", "Qty"}, ImportField::Count, "Qty"},
      {{" QR_CODE "}, ImportField::Qr, " QR_CODE "},
      {{"تاريخ الانتهاء", "الكمية"}, ImportField::Expiry, "تاريخ الانتهاء"},
      {{"Colour"}, ImportField::Batch, nullptr},
  };
  for (const auto& c : cases) {
    const auto map = invoice_import_column_map(c.headers);
    const auto& got = map[static_cast<std::size_t>(c.field)];
    // A null column must not reach EXPECT_EQ, because comparing a std::string with a null pointer
    // is undefined.
    if (c.column) {
      ASSERT_TRUE(got.has_value()) << c.headers[0];
      EXPECT_EQ(*got, c.column);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// Six digits are read as year, month, day: "270600" is day 00 of June 2027, hence the 30th, and
// "280200" gives the 29th because 2028 is a leap year. "1-2-2028" is 1 February, not 2 January. An
// unknown form and an impossible date differ: "12/2027" comes back as text, "271300" gives no date
// and sets invalid.
TEST(InvoiceImportExpiry, CellTable) {
  struct Case {
    const char* cell;
    const char* date;  // nullptr: none
    bool invalid;
  } cases[] = {
      {"31/12/2027", "2027-12-31", false},
      {"1-2-2028", "2028-02-01", false},
      {"2027-06-30 00:00:00", "2027-06-30", false},
      {"270600", "2027-06-30", false},  // day 00: the last day of the month
      {"280200", "2028-02-29", false},
      {"12/2027", "12/2027", false},    // no date form: kept as written
      {"", nullptr, false},
      // dates that do not exist are never stored
      {"271300", nullptr, true},
      {"2027-13-01", nullptr, true},
      {"31/06/2027", nullptr, true},
      {"32-1-2027", nullptr, true},
  };
  for (const auto& c : cases) {
    ImportExpiry e = normalize_import_expiry(c.cell);
    EXPECT_EQ(e.invalid, c.invalid) << c.cell;
    if (c.date) EXPECT_EQ(e.date.value_or("<none>"), c.date) << c.cell;
    else EXPECT_FALSE(e.date.has_value()) << c.cell;
  }
}

class InvoiceImport : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    // The last number, 30, is the price behind the invoice total that the first import test
    // expects.
    AddProduct("1200", "Zentrol", "06221234567890", 2, 30);
    draft_ = NewDraft();
  }
  // A refusal by the service is still an ok result carrying success false, so the tests of
  // refusals can use this helper too. A real error fails the test and gives a null Json.
  Json Chunk(std::vector<Json> columns, std::vector<Json> rows, int64_t offset = 0, const std::string& upload = "") {
    InvoiceImportChunk c;
    c.invoice_id = draft_;
    c.columns = std::move(columns);
    c.rows = std::move(rows);
    c.idx_offset = offset;
    c.user_name = "tester";
    c.upload_id = upload;
    auto r = commit_invoice_import_rows(ctx(), c);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
  int64_t draft_ = 0;
};

// The quantities "3" and "2.9" add up to 5, since the fraction is cut off, and 5 packages at 30
// make 150. Both rows land on one line because "ab12" equals "AB12" and the two expiry spellings
// name the same day. The third row names no product and is skipped.
TEST_F(InvoiceImport, RowsBecomePackagesAndTotalsStayCurrent) {
  const std::vector<Json> cols = {"code", "batch", "expiry", "qty", "price"};
  Json a = Chunk(cols, {{{"code", "1200"}, {"batch", "ab12"}, {"expiry", "31/12/2027"}, {"qty", "3"}, {"price", ""}},
                        {{"code", "1200"}, {"batch", "AB12"}, {"expiry", "2027-12-31"}, {"qty", "2.9"}},
                        {{"code", ""}, {"batch", "X"}}},
                 6);
  EXPECT_EQ(a["imported_count"], 5);
  EXPECT_EQ(a["skipped_count"], 1);
  Json d = Details(draft_);
  ASSERT_EQ(d["lines"].size(), 1u);
  EXPECT_EQ(d["lines"][0]["quantity"], 5);
  EXPECT_EQ(d["total_packages"], 5);  // without the finish
  EXPECT_EQ(d["total_amount"], 150.0);
  // The made-up serial holds the code, the batch, the row number and the package number. Offset 6
  // plus the first row gives N007, and 03 is its third package.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scanned_serials WHERE serial_number = '1200-AB12-N007_03'"), 1);
  // The same row at the same offset makes the same three serials again, so a chunk sent twice adds
  // nothing.
  Json again = Chunk(cols, {{{"code", "1200"}, {"batch", "ab12"}, {"expiry", "31/12/2027"}, {"qty", "3"}}}, 6);
  EXPECT_EQ(again["imported_count"], 0);
  EXPECT_EQ(again["duplicate_count"], 3);
}

// Rows and offset are identical here, so the upload id alone keeps the serials of the two files
// apart.
TEST_F(InvoiceImport, ASecondFileIntoTheSameDraftIsKept) {
  const std::vector<Json> cols = {"code", "batch", "qty"};
  const std::vector<Json> rows = {{{"code", "1200"}, {"batch", "B"}, {"qty", 2}}};
  EXPECT_EQ(Chunk(cols, rows, 0, "file1")["imported_count"], 2);
  EXPECT_EQ(Chunk(cols, rows, 0, "file2")["imported_count"], 2);
  EXPECT_EQ(Details(draft_)["lines"][0]["quantity"], 4);
}

// One package above the limit of 9999 drops the whole row, while an impossible date does not: its
// 3 packages are imported under 2028-12-31. Both reports count rows from 1.
TEST_F(InvoiceImport, OversizedCountsAndImpossibleDatesAreReported) {
  Json a = Chunk({"code", "qty", "expiry"}, {{{"code", "1200"}, {"qty", "10000"}},
                                             {{"code", "1200"}, {"qty", "3"}, {"expiry", "31/06/2027"}}});
  EXPECT_EQ(a["skipped_count"], 1);
  EXPECT_EQ(a["oversized_rows"], Json::array({1}));
  EXPECT_EQ(a["invalid_expiry_rows"], Json::array({2}));
  EXPECT_EQ(a["imported_count"], 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_lines WHERE expiry_date = '2028-12-31'"), 1);
}

// Two rows with the same new name share one card, and a row with nothing but a GTIN gets a card
// with a made-up name.
TEST_F(InvoiceImport, QrCellsAndNewCards) {
  Json a = Chunk({"qr_code"}, {{{"qr_code", "(01)06221234567890(17)271231(10)L1(21)SN9"}}});
  EXPECT_EQ(a["imported_count"], 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scanned_serials WHERE serial_number = 'SN9' AND batch_number = 'L1'"), 1);
  Json b = Chunk({"name", "gtin"}, {{{"name", "Brand New"}}, {{"name", "Brand New"}}, {{"gtin", "6223333333339"}}});
  EXPECT_EQ(b["skipped_count"], 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products WHERE name_en = 'Brand New'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products WHERE name_en LIKE 'صنف مستورد %'"), 1);
}

TEST_F(InvoiceImport, ConfirmedOrForeignInvoicesAreRefused) {
  Confirm(draft_);
  EXPECT_EQ(Chunk({"code"}, {{{"code", "1200"}}})["success"], false);
  // This draft belongs to profile 2 while the context is profile 1, so it is refused like an
  // unknown invoice.
  draft_ = NewDraft(2);
  EXPECT_EQ(Chunk({"code"}, {{{"code", "1200"}}})["message"], "لا يمكن إضافة بنود إلى فاتورة معتمدة أو غير موجودة.");
}

// The draft is empty, yet the message says 12: the count comes from the caller and is not read
// back from the database.
TEST_F(InvoiceImport, FinishCountsWhatItIsToldAndAnswersTheInvoice) {
  auto done = finish_invoice_import(ctx(), Json(std::to_string(draft_)), 12, 3);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ((*done)["message"], "تم استيراد الفاتورة وتفريغ 12 عبوة بنجاح مع ربط GTIN.");
  EXPECT_EQ((*done)["invoice"]["id"], draft_);
  // Without an id the answer holds an empty invoice, although the profile has an active draft.
  EXPECT_EQ((*finish_invoice_import(ctx(), Json(), 0, 0))["invoice"], Json::object());
}

}  // namespace
}  // namespace kestov
