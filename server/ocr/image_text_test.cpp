/*
 * Pins down the exact results and error texts of the pure steps from a request's image text to
 * bytes, a checked header and rows of words. Inputs are literals, except that png_header and
 * jpeg_header build just enough leading bytes for read_image_header, with no pixel data behind
 * them. The tests share no state, so they can run in any order.
 */
#include "server/ocr/image_text.h"

#include <gtest/gtest.h>

namespace kestov::ocr {
namespace {

TEST(ImageText, StrictBase64) {
  struct Case {
    const char* in;
    const char* out;    // decoded bytes, when it decodes
    const char* error;  // else the decoder's text
  } cases[] = {
      {"", "", nullptr},
      {"TWFu", "Man", nullptr},
      {"TWE=", "Ma", nullptr},
      {"TQ==", "M", nullptr},
      {"TQ", nullptr, "Invalid input length: 2"},           // padding missing
      {"TW\nFu", nullptr, "Invalid symbol 10, offset 2."},  // a line break inside
      {"TW-u", nullptr, "Invalid symbol 45, offset 2."},    // URL-safe alphabet
      {"TR==", nullptr, "Invalid last symbol 82, offset 1."},  // trailing bits
      {"TWF=TWFu", nullptr, "Invalid symbol 61, offset 3."},   // padding before the end
      {"TQ=u", nullptr, "Invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_strict(c.in);
    // A null out marks a failing case; the empty input has a non-null empty out, so it must
    // decode.
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error(), c.error) << c.in;
    }
  }
}

TEST(ImageText, DataUrlsAndBareBase64GiveTheSameBytes) {
  EXPECT_EQ(*decode_image_data_url("data:image/png;base64,TWFu"), "Man");
  EXPECT_EQ(*decode_image_data_url("  TWFu\n"), "Man");
  // The prefix is matched in lower case only: this text is taken as bare Base64 and fails at its
  // colon, byte 58 at offset 4.
  auto capitals = decode_image_data_url("DATA:image/png;base64,TWFu");
  ASSERT_FALSE(capitals.ok());
  EXPECT_EQ(capitals.error(), "صورة غير صالحة: Invalid symbol 58, offset 4.");
}

std::string png_header(uint32_t w, uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  // The length 8 is given because the literal starts with zero bytes and would otherwise be cut to
  // nothing.
  b += std::string("\0\0\0\x0dIHDR", 8);
  // Big-endian, as PNG stores sizes: 1600 becomes 00 00 06 40.
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(char((v >> s) & 0xFF));
  return b + std::string(5, '\0');
}

std::string jpeg_header(uint16_t w, uint16_t h) {
  std::string b = "\xFF\xD8";
  b += std::string("\xFF\xE0\x00\x04\x00\x00", 6);  // an APP0 segment to step over
  b += std::string("\xFF\xC0\x00\x11\x08", 5);
  // A JPEG frame header holds the height before the width; a reader that swaps them fails the
  // check for 3000 below.
  b.push_back(char(h >> 8)), b.push_back(char(h & 0xFF)), b.push_back(char(w >> 8)), b.push_back(char(w & 0xFF));
  return b + std::string(12, '\0');
}

TEST(ImageText, OnlySmallEnoughJpegAndPngPass) {
  auto png = read_image_header(png_header(1600, 1200));
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(png->kind, ImageKind::Png);
  EXPECT_EQ(png->width, 1600u);
  auto jpeg = read_image_header(jpeg_header(4000, 3000));
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  EXPECT_EQ(jpeg->kind, ImageKind::Jpeg);
  EXPECT_EQ(jpeg->height, 3000u);
  EXPECT_TRUE(read_image_header(png_header(8000, 5000)).ok());  // exactly 40 megapixels
  // One more row adds 8000 pixels, and 40,008,000 is over the limit.
  auto big = read_image_header(png_header(8000, 5001));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().find("40 ميجابكسل"), std::string::npos);
  EXPECT_FALSE(read_image_header("GIF89a......................").ok());
  EXPECT_FALSE(read_image_header(png_header(0, 10)).ok());
}

TEST(ImageText, WordsRegroupIntoRowsByTheJoinThreshold) {
  // Mean height 10: a centre within 5.5 of the row joins it.
  std::vector<OcrWord> words = {
      make_ocr_word("right", 200, 0, 10),     // cy 5
      make_ocr_word("left", 10, 5.5f, 10),    // cy 10.5: exactly 0.55 x 10 away, joins
      make_ocr_word("next", 10, 40, 10),      // far below: a new row
      make_ocr_word("below", 50, 51.6f, 10),  // cy 56.6 vs mean 45: starts its own row
  };
  // "right" has the higher centre (5 against 10.5), yet "left" leads the line because a row is
  // ordered by left edge, 10 before 200.
  EXPECT_EQ(ocr_words_to_text(words), "left right\nnext\nbelow\n");
  EXPECT_EQ(ocr_words_to_text({}), "");
  // A tiny or missing height counts as 1.
  EXPECT_EQ(make_ocr_word("a", 0, 0, 0.2f).h, 1.0f);
}

TEST(ImageText, DirectionMarksAroundWordsAreDropped) {
  EXPECT_EQ(without_direction_marks("\u200E32.75\u200F"), "32.75");
  EXPECT_EQ(without_direction_marks("\u2067B2301\u2069"), "B2301");
  EXPECT_EQ(without_direction_marks("زنترول"), "زنترول");  // letters stay
  EXPECT_EQ(without_direction_marks("\u200E"), "");
}

TEST(ImageText, EqualLeftEdgesKeepTheirVerticalOrder) {
  // Both words start at x 5, with centres 6 and 5, so ordering by x must not reshuffle ties left
  // by the order by y.
  std::vector<OcrWord> words = {make_ocr_word("b", 5, 1, 10), make_ocr_word("a", 5, 0, 10)};
  EXPECT_EQ(ocr_words_to_text(words), "a b\n");
}

}  // namespace
}  // namespace kestov::ocr
