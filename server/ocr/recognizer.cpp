#include "server/ocr/recognizer.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <omp.h>

#include <chrono>
#include <memory>
#include <semaphore>
#include <vector>

#include "server/ocr/image_text.h"

namespace kestov::ocr {
namespace {

std::counting_semaphore<MAX_CONCURRENT_RECOGNITIONS>& turns() {
  static std::counting_semaphore<MAX_CONCURRENT_RECOGNITIONS> s(MAX_CONCURRENT_RECOGNITIONS);
  return s;
}

struct PixFree {
  void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// Both scripts of an invoice are read together: Arabic names and headings
// as Arabic, product names, codes and figures as Latin and digits.
constexpr const char* LANGUAGES = "ara+eng";

// The engine of this thread.
tesseract::TessBaseAPI* thread_engine(std::string& error) {
  thread_local std::unique_ptr<tesseract::TessBaseAPI> engine;
  thread_local bool tried = false;
  if (!tried) {
    tried = true;
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(nullptr, LANGUAGES, tesseract::OEM_LSTM_ONLY) == 0) {
      api->SetPageSegMode(tesseract::PSM_AUTO);
      // Local (Sauvola) thresholding: a photo lit from one side keeps its
      // dark half readable.
      api->SetVariable("thresholding_method", "2");
      engine = std::move(api);
    }
  }
  if (!engine) error = "OCR: لا تتوفر بيانات التعرف على النص العربية والإنجليزية";
  return engine.get();
}

// The page as the grouping of words into rows needs it: grey, its background
// evened out (uneven light of a photo), and turned so that printed rows are
// level. Null when Leptonica cannot do it.
PixPtr prepared_page(Pix* decoded) {
  PixPtr gray(pixConvertTo8(decoded, 0));
  if (!gray) return nullptr;
  PixPtr even(pixBackgroundNormSimple(gray.get(), nullptr, nullptr));
  Pix* page = even ? even.get() : gray.get();
  l_float32 angle = 0, confidence = 0;
  // The search covers about ±7°; a page found level comes back as a copy.
  PixPtr level(pixFindSkewAndDeskew(page, 2, &angle, &confidence));
  if (level) return level;
  return even ? std::move(even) : std::move(gray);
}

class Turn {
 public:
  bool acquire() { return held_ = turns().try_acquire_for(std::chrono::milliseconds(SLOT_WAIT_MS)); }
  ~Turn() {
    if (held_) turns().release();
  }

 private:
  bool held_ = false;
};

}  // namespace

Result<std::string> ocr_image_to_text(const std::string& image_text) {
  auto bytes = decode_image_data_url(image_text);
  if (!bytes) return std::move(bytes).take_error();
  if (bytes->empty()) return Error{"OCR: الصورة فارغة"};
  // A file that is no image the host reads (a PDF, a GIF) fails in decoding.
  auto header = read_image_header(*bytes);
  if (!header) return Error{"OCR: " + header.error()};

  Turn turn;
  if (!turn.acquire()) return Error{"OCR: القارئ مشغول بصور أخرى، حاول بعد قليل"};
  std::string error;
  tesseract::TessBaseAPI* api = thread_engine(error);
  if (!api) return Error{error};

  PixPtr pix(pixReadMem(reinterpret_cast<const l_uint8*>(bytes->data()), bytes->size()));
  bytes->clear();
  bytes->shrink_to_fit();
  if (!pix) return Error{"OCR: تعذر فك ترميز الصورة"};
  if (PixPtr page = prepared_page(pix.get())) pix = std::move(page);

  // The engine asks for teams of 4 to 10 threads that wait by spinning; on a
  // host that is busy already (or reading two pictures) they would take the
  // cores from each other and from every request. Sized by the load instead.
  omp_set_dynamic(1);
  api->SetImage(pix.get());
  tesseract::ETEXT_DESC monitor;
  monitor.set_deadline_msecs(RECOGNITION_TIMEOUT_MS);
  const int failed = api->Recognize(&monitor);
  const bool late = monitor.deadline_exceeded();
  std::vector<OcrWord> words;
  if (failed == 0 && !late) {
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    if (it) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
        int left = 0, top = 0, right = 0, bottom = 0;
        if (!text || !it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
        std::string word = without_direction_marks(text.get());
        if (word.empty()) continue;
        words.push_back(make_ocr_word(std::move(word), float(left), float(top), float(bottom - top)));
      } while (it->Next(tesseract::RIL_WORD));
    }
  }
  api->Clear();
  if (late) return Error{"OCR: انتهت مهلة قراءة الصورة"};
  if (failed != 0) return Error{"OCR: تعذرت قراءة النص من الصورة"};
  return ocr_words_to_text(std::move(words));
}

}  // namespace kestov::ocr
