// Reading invoice pictures through the host's route: photos tilted, shrunk,
// grainy, lit from one side and JPEG-compressed still put each quantity and
// price on its own product, Arabic is read as Arabic, and a line the reader
// is unsure of is never offered as a sure match. Also the invoice export of a
// profile that has no draft yet.
#include <string>
#include <vector>

#include "server/ocr/rendered_invoice.h"
#include "tests/support/catalog_host.h"

// Pango and fontconfig keep their caches until exit; the leak check would
// report them as ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace kestov {
namespace {

using testing_support::CatalogHost;

// A GTIN-13 with its check digit.
std::string gtin13(const std::string& twelve) {
  int sum = 0;
  for (std::size_t i = 0; i < 12; ++i) sum += (twelve[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return twelve + std::to_string((10 - sum % 10) % 10);
}

struct Product {
  const char* code;
  const char* name_en;
  const char* name_ar;
  std::string gtin;  // empty: matched by its name
  int qty;
  double price;
};

const std::vector<Product>& products() {
  static const std::vector<Product> p = {
      {"10231", "Zentrol Extra 500mg Tab", "زنترول اكسترا", gtin13("622100000001"), 24, 32.75},
      {"10232", "Gastrolin 40mg Caps", "جاسترولين", "", 10, 48.50},
      {"10233", "Brufex 400mg Tablets", "بروفكس", gtin13("622100000003"), 6, 27.25},
      {"10234", "Calvira Syrup 120ml", "كالفيرا شراب", "", 15, 61.00},
      {"10235", "Dolerin Cream 30g", "دوليرين كريم", gtin13("622100000005"), 3, 95.40},
  };
  return p;
}

// The printed invoice: an Arabic heading, then one row per product with its
// English name, Arabic name, GTIN where it has one, quantity and price.
std::vector<std::string> invoice_lines() {
  std::vector<std::string> lines = {"فاتورة مشتريات - مستودع الأمل", "الصنف والكمية والسعر"};
  for (const Product& p : products()) {
    char price[16];
    std::snprintf(price, sizeof price, "%.2f", p.price);
    lines.push_back(std::string(p.name_en) + "  " + p.name_ar + "  " + p.gtin + "  " + std::to_string(p.qty) + "  " + price);
  }
  lines.push_back("الإجمالي");
  return lines;
}

class InvoiceReading : public CatalogHost {
 protected:
  void SetUp() override {
    for (const Product& p : products()) {
      Json card = {{"code", p.code}, {"name_en", p.name_en}, {"name_ar", p.name_ar}, {"selling_price", 50}};
      if (!p.gtin.empty()) card["gtin"] = p.gtin;
      save(card);
    }
  }
  Json read(const ocr::rendered::Image& image) {
    testing_support::HttpAsk ask;
    ask.method = "POST";
    ask.path = "/api/invoice/ai/extract";
    ask.body = Json{{"image", ocr::rendered::data_url(image)}}.dump();
    ask.timeout_seconds = 300;
    auto r = host_.request(ask);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
};

struct PhotoCase {
  const char* what;
  ocr::rendered::Photo photo;
};

class InvoicePhotos : public InvoiceReading, public ::testing::WithParamInterface<PhotoCase> {};

TEST_P(InvoicePhotos, EveryQuantityAndPriceLandsOnItsOwnProduct) {
  Json answer = read(ocr::rendered::invoice_image(invoice_lines(), 1300, 24, GetParam().photo));
  ASSERT_EQ(answer["success"], true) << answer.dump();
  const std::string raw = answer["raw"].get<std::string>();
  // The Arabic heading comes back in Arabic letters.
  EXPECT_NE(raw.find("فاتورة"), std::string::npos) << raw;
  for (const Product& p : products()) {
    const Json* found = nullptr;
    for (const Json& item : answer["items"])
      if (item["match"].is_object() && item["match"]["code"] == p.code) found = &item;
    ASSERT_NE(found, nullptr) << p.name_en << "\n" << raw;
    EXPECT_EQ((*found)["qty"], p.qty) << p.name_en << "\n" << raw;
    EXPECT_DOUBLE_EQ((*found)["unit_price"].get<double>(), p.price) << p.name_en << "\n" << raw;
  }
  // Whatever else was read, nothing wrong is offered as sure.
  for (const Json& item : answer["items"]) {
    if (!item["match"].is_object() || item["match"]["confidence"] != "high") continue;
    bool right = false;
    for (const Product& p : products())
      right = right || (item["match"]["code"] == p.code && item["qty"] == p.qty &&
                        item["unit_price"].get<double>() == p.price);
    EXPECT_TRUE(right) << item.dump() << "\n" << raw;
  }
}

using ocr::rendered::Photo;
INSTANTIATE_TEST_SUITE_P(
    Pictures, InvoicePhotos,
    ::testing::Values(PhotoCase{"a straight scan", Photo{}}, PhotoCase{"tilted 1 degree", Photo{1.0}},
                      // the photo the fault was seen on
                      PhotoCase{"a phone photo: 2.5 degrees, 70 %, grain, light from one side, JPEG 60",
                                Photo{2.5, 0.7, 18, true, 60}},
                      PhotoCase{"tilted 5 degrees the other way", Photo{-5.0}}),
    [](const ::testing::TestParamInfo<PhotoCase>& info) { return "Case" + std::to_string(info.index); });

// Two whole numbers after the name either of which could be the quantity:
// the product is found by its GTIN, but the line is only offered for checking.
TEST_F(InvoiceReading, ALineWithTwoPossibleQuantitiesIsNotSure) {
  const Product& p = products()[0];
  Json answer = read(ocr::rendered::invoice_image({std::string(p.name_en) + "  " + p.gtin + "  24  6  32.75"}, 1000, 24, {}));
  ASSERT_EQ(answer["items"].size(), 1u) << answer.dump();
  const Json& item = answer["items"][0];
  EXPECT_EQ(item["match"]["code"], p.code) << item.dump();
  EXPECT_EQ(item["match"]["confidence"], "medium") << item.dump();
}

TEST_F(InvoiceReading, APdfSentAsAPictureIsRefusedAsUnreadable) {
  auto r = host_.post("/api/invoice/ai/extract",
                      {{"image", "data:application/pdf;base64," + ocr::rendered::base64("%PDF-1.7\n%\xe2\xe3\n1 0 obj\n")}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["success"], false);
  EXPECT_TRUE(r.json()["message"].get<std::string>().starts_with("تعذر قراءة الصورة: OCR: ")) << r.body;
}

// The export of "the invoice" on a fresh database makes the draft and
// exports it; the reader it starts on hands it to the writer.
TEST_F(InvoiceReading, TheInvoiceExportWithoutADraftMakesOne) {
  auto r = host_.post("/api/export/data", {{"kind", "invoice"}, {"params", Json::object()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["success"], true);
  EXPECT_EQ(r.json()["rows"], Json::array());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE status = 'draft'"), 1);
  auto again = host_.post("/api/export/data", {{"kind", "invoice_stock"}, {"params", Json::object()}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 1);
}

}  // namespace
}  // namespace kestov
