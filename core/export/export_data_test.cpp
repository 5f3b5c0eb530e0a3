// The export data route at the dispatcher: bounded catalogue pages, the
// invoice an export means, and exports that never store anything.
#include "core/api/wrapper.h"
#include "core/invoices/invoice_test_support.h"

namespace kestov {
namespace {

using testing_support::gs1;
using testing_support::InvoiceTest;

// Only the product "100" carries this GTIN, so a scan of it can be traced to that one product.
constexpr const char* GTIN = "06221234567890";

// The requests go through handle_api_request instead of calling export_data, so routing, status
// and body are checked together.
class ExportData : public InvoiceTest {
 protected:
  // The products are added out of code order (300, 100, 200), so a page in insertion order would
  // fail the ordering checks.
  void SetUp() override {
    InvoiceTest::SetUp();
    AddProduct("300", "ثالث");
    AddProduct("100", "بانادول", GTIN, 4, 25, "Panadol Extra");
    AddProduct("200", "ثاني");
  }
  // Each request is sent as an administrator from the loopback address with a default OcrHook, so
  // access rules and OCR play no part in these results.
  ApiCallResult Post(const std::string& path, Json body) {
    ApiRequest r;
    r.method = "POST";
    r.path = path;
    r.body = std::move(body);
    r.is_admin = true;
    r.peer_ip = "127.0.0.1";
    return handle_api_request(db(), r, OcrHook());
  }
  ApiCallResult Export(const std::string& kind, Json params) {
    return Post("/api/export/data", {{"kind", kind}, {"params", std::move(params)}});
  }
};

// A limit of null, zero, a negative number or 2^52 is answered as 3000, while 2 is kept. With
// three products, limit 2 from offset 2 leaves one row, and the total stays 3 because it counts
// the catalogue, not the page.
TEST_F(ExportData, CatalogPagesAreBoundedWhateverTheLimitAsked) {
  struct Row {
    Json limit;
    int64_t offset;
    std::size_t rows;
    int64_t answered_limit;
  };
  const Row rows[] = {
      {nullptr, 0, 3, 3000}, {-5, 0, 3, 3000},      {0, 0, 3, 3000},
      {2, 0, 2, 2},          {2, 2, 1, 2},          {int64_t{1} << 52, 0, 3, 3000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit.dump() + " from " + std::to_string(row.offset));
    auto r = Export("catalog", {{"limit", row.limit}, {"offset", row.offset}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["rows"].size(), row.rows);
    EXPECT_EQ(r.body["total"], 3);
    EXPECT_EQ(r.body["limit"], row.answered_limit);
  }
  auto first = Export("catalog", {{"limit", 1}});
  EXPECT_EQ(first.body["rows"][0]["code"], "100");  // pages follow the code order
}

// The list "300, 100,nope" shows three rules: the space after a comma is ignored, an unknown code
// adds no row and causes no error, and the order asked for does not matter.
TEST_F(ExportData, SelectedCodesComeInCodeOrderWithTheirCount) {
  auto r = Export("catalog", {{"scope", "selected"}, {"codes", "300, 100,nope"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(r.body["rows"].size(), 2u);
  EXPECT_EQ(r.body["rows"][0]["code"], "100");
  EXPECT_EQ(r.body["rows"][1]["code"], "300");
  // The 3 counts the codes asked for, "nope" included, not the two rows found.
  EXPECT_TRUE(r.body["file_name"].get<std::string>().starts_with("Products_Selected_3_"));
}

// With no draft, an export of "the invoice" makes the profile's draft and
// exports it; later exports take that same draft. An invoice that does not
// exist is still not found.
TEST_F(ExportData, AnInvoiceExportWithoutADraftMakesOneAndExportsIt) {
  // A missing id and an id of 0 both mean that no invoice was named.
  const std::pair<std::string, Json> asks[] = {
      {"invoice", Json::object()},
      {"invoice_stock", {{"id", 0}}},
      {"invoice_custom", Json::object()},
  };
  for (const auto& [kind, params] : asks) {
    SCOPED_TRACE(kind + " " + params.dump());
    auto r = Export(kind, params);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["success"], true);
    EXPECT_EQ(r.body["rows"], Json::array());
    EXPECT_NE(r.body["file_name"].get<std::string>().find("_INV-"), std::string::npos) << r.body.dump();
  }
  // One draft after three exports shows that the second and third reused the first one's draft. It
  // also makes the id query below unambiguous.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE status = 'draft'"), 1);
  const int64_t draft = scalar("SELECT id FROM invoices");
  // The scope limits the catalogue to products on the draft's lines; the draft has none, so the
  // total is 0 despite three products.
  auto products = Export("catalog", {{"scope", "invoice"}});
  ASSERT_EQ(products.status, 200) << products.body.dump();
  EXPECT_EQ(products.body["total"], 0);
  EXPECT_TRUE(products.body["file_name"].get<std::string>().starts_with("Products_Invoice_" + std::to_string(draft) + "_"));

  // An id that was named but not found is not replaced by the existing draft. The last count shows
  // that neither failed request stored an invoice.
  auto missing = Export("invoice", {{"id", 999}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["success"], false);
  EXPECT_EQ(missing.body["detail"], "الفاتورة غير موجودة");
  EXPECT_EQ(Export("pictures", Json::object()).status, 404);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 1);
}

// Here the catalogue export is the first request, so it has to make the draft itself; in the test
// above a draft already existed.
TEST_F(ExportData, ACatalogExportOfTheInvoiceWithoutADraftMakesOne) {
  auto r = Export("catalog", {{"scope", "invoice"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE status = 'draft'"), 1);
}

TEST_F(ExportData, AnInvoiceExportTakesTheNewestDraftAndItsLines) {
  const int64_t id = NewDraft();
  auto scanned = Post("/api/invoice/scan", {{"qr_text", gs1(GTIN, "B1", "S1")}, {"invoice_id", id}});
  ASSERT_EQ(scanned.status, 200) << scanned.body.dump();

  auto r = Export("invoice", Json::object());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(r.body["rows"].size(), 1u);
  EXPECT_TRUE(r.body["file_name"].get<std::string>().starts_with("Invoice_INV-"));
  auto products = Export("catalog", {{"scope", "invoice"}});
  ASSERT_EQ(products.body["rows"].size(), 1u);
  EXPECT_EQ(products.body["rows"][0]["code"], "100");
  // rfind from position 0 is a prefix test. The closing underscore keeps an id such as 1 from
  // matching 12.
  EXPECT_EQ(products.body["file_name"].get<std::string>().rfind("Products_Invoice_" + std::to_string(id) + "_", 0), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 1);
}

}  // namespace
}  // namespace kestov
