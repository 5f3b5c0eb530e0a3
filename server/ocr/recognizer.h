// Reading the text of an invoice image on the host with Tesseract.
//
// Safe to call from any number of threads: each thread keeps its own engine,
// at most MAX_CONCURRENT_RECOGNITIONS run at the same time (a call waits up to
// SLOT_WAIT_MS for a turn), and each is cut off after RECOGNITION_TIMEOUT_MS,
// so the rest of the host keeps answering while images are read.
#pragma once

#include <string>
#include <string_view>

#include "core/util/result.h"

namespace kestov::ocr {

inline constexpr int MAX_CONCURRENT_RECOGNITIONS = 2;
// Long enough for a dense 40-megapixel page; a phone photo takes a few seconds.
inline constexpr int RECOGNITION_TIMEOUT_MS = 60'000;
// How long a call waits for one of the recognition turns.
inline constexpr int SLOT_WAIT_MS = 120'000;

// The image text of a request (data URL or Base64) as text lines, top to
// bottom; "" for an image without text. Arabic and English are read
// together, on a page first evened out and turned level. Errors: "صورة غير
// صالحة: ..." for bad Base64; "OCR: ..." for a file that is no JPEG or PNG
// (a PDF), an image too large, or when decoding or recognition fails.
Result<std::string> ocr_image_to_text(const std::string& image_text);

}  // namespace kestov::ocr
