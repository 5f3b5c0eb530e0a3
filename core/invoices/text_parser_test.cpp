/*
 * Runs the invoice text parser on literal text and checks the JSON it gives back. The table covers
 * single lines, both those that become items and those that are skipped. The other two tests cover
 * what a single line cannot show: splitting at line ends, and the envelope that invoice_ai_extract
 * puts around the items.
 */
#include "core/invoices/text_parser.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

TEST(InvoiceTextParser, LineTable) {
  struct Case {
    const char* line;
    const char* item;  // the ParsedInvoiceItem, or "" when the line is skipped
  } cases[] = {
      {"12345 Paracetamol Extra 500mg 2 10.50 AB123",
       R"({"code":"12345","gtin":"","name":"Paracetamol Extra 500mg","batch":"AB123","expiry":"10.50","qty":2,"bonus":0,"unit_price":0,"sales_price":0})"},
      // the earlier of two one-word runs; the price before the date is the
      // expiry; 500 and 20 could each be the quantity
      {"Amoxicillin 500 mg 20 3.75 01/2026",
       R"({"code":"","gtin":"","name":"Amoxicillin","batch":"","expiry":"3.75","qty":500,"bonus":0,"unit_price":0,"sales_price":0,"uncertain":true})"},
      {"6221234567890 Zentrol Syrup 120ml 25.50 3",
       R"({"code":"","gtin":"6221234567890","name":"Zentrol Syrup 120ml","batch":"","expiry":"","qty":3,"bonus":0,"unit_price":25.5,"sales_price":0})"},
      {"Net total 5",
       R"({"code":"","gtin":"","name":"Net total","batch":"","expiry":"","qty":5,"bonus":0,"unit_price":0,"sales_price":0})"},
      // 9999 and 1250 could each be the quantity: the first is taken, in doubt
      {"Calvira tabs 10000 9999 1,250 b12-34",
       R"({"code":"","gtin":"","name":"Calvira tabs","batch":"B12-34","expiry":"","qty":9999,"bonus":0,"unit_price":0,"sales_price":0,"uncertain":true})"},
      {"Calvira tabs 10000 9999 b12-34",
       R"({"code":"","gtin":"","name":"Calvira tabs","batch":"B12-34","expiry":"","qty":9999,"bonus":0,"unit_price":0,"sales_price":0})"},
      {"Total 1,250.00", ""},
      {"Qty 10", ""},
      {"totally 12 items", ""},
      {"12 AB 500", ""},
      {"دواء عربي ١٢", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    auto items = invoice_text_parse(c.line);
    if (*c.item == '\0') {
      EXPECT_TRUE(items.empty()) << c.line;
    } else {
      ASSERT_EQ(items.size(), 1u) << c.line;
      // Comparing the dumped text also pins the order of the keys and the form of the numbers,
      // such as 2 rather than 2.0.
      EXPECT_EQ(items[0].dump(), c.item) << c.line;
    }
  }
}

TEST(InvoiceTextParser, WindowsLineEndsReadLikeLineFeeds) {
  const auto unix_items = invoice_text_parse("Alpha Beta 2\nGamma Delta 3\n");
  const auto dos_items = invoice_text_parse("Alpha Beta 2\r\nGamma Delta 3\r\n");
  // The size is checked first, since two empty lists would also compare equal.
  ASSERT_EQ(unix_items.size(), 2u);
  EXPECT_EQ(Json(unix_items), Json(dos_items));
}

TEST(InvoiceTextParser, ExtractAnswerEchoesTheFirstCharacters) {
  std::string text;
  // The letter takes two bytes in UTF-8, so a cut by bytes instead of characters would leave 4000
  // bytes, not 8000. It is no ASCII letter either, which is why the items stay empty.
  for (int i = 0; i < 4100; ++i) text += "ع";
  Json a = invoice_ai_extract(text, "local-text", 7);
  EXPECT_EQ(a["success"], true);
  EXPECT_EQ(a["mode"], "local-text");
  EXPECT_EQ(a["ms"], 7);
  EXPECT_EQ(a["items"], Json::array());
  EXPECT_EQ(a["rotated"], false);
  EXPECT_EQ(a["raw"].get<std::string>().size(), 4000u * 2);  // 4000 Arabic characters
}

}  // namespace
}  // namespace kestov
