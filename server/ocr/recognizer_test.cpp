// One real recognition: an invoice image with Arabic and English lines,
// rendered here, must read back the product names and quantities.
#include "server/ocr/recognizer.h"

#include <gtest/gtest.h>

#include <string>

#include "core/invoices/text_parser.h"
#include "server/ocr/rendered_invoice.h"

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
  auto items = invoice_text_parse(*text);
  ASSERT_EQ(items.size(), 2u) << *text;
  EXPECT_EQ(items[0]["name"], "Paracetamol Extra 500mg") << *text;
  EXPECT_EQ(items[0]["qty"], 12) << *text;
  EXPECT_EQ(items[1]["name"], "Amoxicillin Capsules") << *text;
  EXPECT_EQ(items[1]["qty"], 30) << *text;
}

TEST(Recognizer, RefusesWhatIsNoImage) {
  auto empty = ocr_image_to_text("");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().starts_with("OCR: ")) << empty.error();
  auto gif = ocr_image_to_text(rendered::base64("GIF89a this is no invoice"));
  ASSERT_FALSE(gif.ok());
  EXPECT_EQ(gif.error(), "الصورة ليست بصيغة JPEG أو PNG مقروءة");
}

}  // namespace
}  // namespace kestov::ocr
