// One real recognition: an invoice image with Arabic and English lines,
// rendered here, must read back its Arabic words and its product lines.
#include "server/ocr/recognizer.h"

#include <gtest/gtest.h>

#include <string>

#include "core/invoices/text_parser.h"
#include "server/ocr/rendered_invoice.h"

// Pango and fontconfig keep their caches until exit; the leak check would
// report them as ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace kestov::ocr {
namespace {

TEST(Recognizer, ReadsProductNamesAndQuantitiesOfARenderedInvoice) {
  const std::string png = rendered::invoice_png(
      {
      "فاتورة مشتريات - صيدلية النور",
      "Paracetamol Extra 500mg 12 4.50",
      "Amoxicillin Capsules 30 7.25",
      "الإجمالي 1,250.00",
  }, 900, 28);
  auto text = ocr_image_to_text(rendered::data_url(png));
  ASSERT_TRUE(text.ok()) << text.error();
  // Arabic and English are read together: the Arabic heading comes back in
  // Arabic letters and the product lines whole.
  EXPECT_NE(text->find("صيدلية"), std::string::npos) << *text;
  Json quantities = Json::object();
  for (const Json& item : invoice_text_parse(*text)) quantities[item["name"].get<std::string>()] = item["qty"];
  EXPECT_EQ(quantities["Paracetamol Extra 500mg"], 12) << *text;
  EXPECT_EQ(quantities["Amoxicillin Capsules"], 30) << *text;
}

TEST(Recognizer, RefusesWhatIsNoImage) {
  auto empty = ocr_image_to_text("");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().starts_with("OCR: ")) << empty.error();
  auto gif = ocr_image_to_text(rendered::base64("GIF89a this is no invoice"));
  ASSERT_FALSE(gif.ok());
  EXPECT_EQ(gif.error(), "OCR: الصورة ليست بصيغة JPEG أو PNG مقروءة");
}

}  // namespace
}  // namespace kestov::ocr
