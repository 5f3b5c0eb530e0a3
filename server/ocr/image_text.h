// The platform-free half of reading invoice images: the image text a request
// carries (a data URL or bare Base64), the image kinds accepted with their
// size read from the header, and the regrouping of recognised words into the
// printed rows of the invoice.
//
// Pure functions, safe from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace kestov::ocr {

// Strict RFC 4648 Base64: the standard alphabet, canonical "=" padding, no
// white space inside, no trailing bits. Error texts: "Invalid symbol {b},
// offset {i}.", "Invalid input length: {n}", "Invalid last symbol {b},
// offset {i}.", "Invalid padding".
Result<std::string> base64_decode_strict(std::string_view text);

// The image bytes of a data URL ("data:" ... ",") or of bare Base64, trimmed;
// error "صورة غير صالحة: {decoder's text}".
Result<std::string> decode_image_data_url(std::string_view text);

// Images larger than this many pixels are refused before decoding.
inline constexpr uint64_t MAX_IMAGE_PIXELS = 40'000'000;

enum class ImageKind { Jpeg, Png };
struct ImageHeader {
  ImageKind kind;
  uint32_t width = 0;
  uint32_t height = 0;
};
// The kind (from the first bytes) and the size (from the header) of a JPEG or
// PNG image; an Arabic error text for any other file, a header that cannot be
// read, or an image over MAX_IMAGE_PIXELS.
Result<ImageHeader> read_image_header(std::string_view bytes);

// One recognised word: left edge, vertical centre and height in pixels.
struct OcrWord {
  std::string text;
  float x = 0;
  float cy = 0;
  float h = 1;
};
// The word without the invisible direction marks (U+200E, U+200F, U+061C and
// the embeddings, overrides and isolates U+202A..U+202E, U+2066..U+2069) that
// the engine puts around Latin words in an Arabic line: "\u200E32.75" is 32.75.
std::string without_direction_marks(std::string_view word);

// A word from its box; heights below 1 (or not a number) count as 1.
OcrWord make_ocr_word(std::string text, float left, float top, float height);

// A word within this factor of the mean height of the row above joins it.
inline constexpr float ROW_JOIN_FACTOR = 0.55f;

void sort_ocr_words_by_y(std::vector<OcrWord>& words);
void sort_ocr_words_by_x(std::vector<OcrWord>& words);

// The words as text lines, top to bottom, each line's words left to right
// joined by one space, every line ending in "\n"; "" without words.
std::string ocr_words_to_text(std::vector<OcrWord> words);

}  // namespace kestov::ocr
