/*
 * Turns image text from a request into bytes, reads the image's format and size from its header,
 * and turns recognised words into lines of text. Decoding drops a data-URL prefix and then applies
 * strict Base64; the header check works on the decoded bytes and looks at no pixel data. On the
 * text side, words are grouped into rows by their vertical centres and then ordered by x within
 * each row. Failures in the first half are returned as Error values with a message, and the
 * functions share no mutable state.
 */
#include "server/ocr/image_text.h"

#include <algorithm>
#include <cmath>

#include "core/util/text.h"

namespace kestov::ocr {
namespace {

// Returns -1 for '=' as well, so callers must deal with padding before they treat a negative value
// as an error.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The symbol is given as its byte number, so unprintable input cannot garble the message: '-' at
// offset 4 gives "Invalid symbol 45, offset 4."
std::string invalid_symbol(unsigned char c, std::size_t i) {
  return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".";
}

// The caller must make sure that four bytes exist at `at`. Each goes through uint8_t first, since
// a signed char such as 0x89 would otherwise extend its sign over the higher bytes.
uint32_t be32(std::string_view b, std::size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}
uint32_t be16(std::string_view b, std::size_t at) { return (uint32_t(uint8_t(b[at])) << 8) | uint32_t(uint8_t(b[at + 1])); }

constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
constexpr const char* UNREADABLE_IMAGE = "الصورة ليست بصيغة JPEG أو PNG مقروءة";

// The frame size of a JPEG: the first start-of-frame marker's height and width.
Result<ImageHeader> jpeg_header(std::string_view b) {
  // Starts after the two-byte start-of-image marker, which read_image_header has already checked.
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (uint8_t(b[i]) != 0xFF) return Error{UNREADABLE_IMAGE};
    const uint8_t marker = uint8_t(b[i + 1]);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // These markers stand alone with no length field; reading one would take the next marker's
    // bytes for a length.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const uint32_t length = be16(b, i + 2);
    // The length counts its own two bytes, so anything smaller is malformed.
    if (length < 2) return Error{UNREADABLE_IMAGE};
    // C4, C8 and CC lie in the same range but do not start a frame, so their bytes must not be
    // read as a size.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // Marker, length, precision, height and width take 2 + 2 + 1 + 2 + 2 = 9 bytes; the height
      // comes before the width.
      if (i + 9 > b.size()) break;
      return ImageHeader{ImageKind::Jpeg, be16(b, i + 7), be16(b, i + 5)};
    }
    i += 2 + length;
  }
  return Error{UNREADABLE_IMAGE};
}

}  // namespace

// Empty input decodes to an empty string. Unpadded text is refused, as is a symbol that follows
// '=' within a group.
Result<std::string> base64_decode_strict(std::string_view in) {
  if (in.size() % 4 != 0) {
    // Name the first symbol that is no Base64 at all before the length.
    for (std::size_t i = 0; i < in.size(); ++i)
      if (base64_value(uint8_t(in[i])) < 0 && in[i] != '=') return Error{invalid_symbol(uint8_t(in[i]), i)};
    return Error{"Invalid input length: " + std::to_string(in.size())};
  }
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = uint8_t(in[i + k]);
      if (c == '=') {
        // Padding only in the last group, in its last one or two places.
        if (!last || k < 2) return Error{invalid_symbol(c, i + k)};
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return Error{"Invalid padding"};
      v[k] = base64_value(c);
      if (v[k] < 0) return Error{invalid_symbol(c, i + k)};
    }
    // Four 6-bit values make 24 bits, or three bytes, less one per '='. "TQ==" has the values 19
    // and 16, giving 0x4D0000, of which only the byte "M" is kept.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(char((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(char((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(char(n & 0xFF));
    // Bits after the last whole byte must be zero.
    if ((pad == 1 && (v[2] & 0x03)) || (pad == 2 && (v[1] & 0x0F))) {
      // Points at the last symbol before the padding. "TR==" has 17 as its second value, whose low
      // four bits are not zero, so symbol 82 at offset 1 is named.
      const std::size_t at = i + 3 - pad;
      return Error{"Invalid last symbol " + std::to_string(uint8_t(in[at])) + ", offset " + std::to_string(at) + "."};
    }
  }
  return out;
}

Result<std::string> decode_image_data_url(std::string_view text) {
  if (text.size() >= 5 && text.starts_with("data:")) {
    // A "data:" text without a comma is left whole and then fails in the decoder, because ':' is
    // not a Base64 symbol.
    const std::size_t comma = text.find(',');
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  auto bytes = base64_decode_strict(trim_ws(text));
  if (!bytes) return Error{"صورة غير صالحة: " + bytes.error()};
  return bytes;
}

Result<ImageHeader> read_image_header(std::string_view b) {
  Result<ImageHeader> header = Error{UNREADABLE_IMAGE};
  // In a PNG the first chunk's type stands at byte 12, with width and height at 16 and 20, so 24
  // bytes are enough.
  if (b.size() >= 24 && b.starts_with(PNG_SIGNATURE) && b.substr(12, 4) == "IHDR") {
    header = ImageHeader{ImageKind::Png, be32(b, 16), be32(b, 20)};
  } else if (b.size() >= 4 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8 && uint8_t(b[2]) == 0xFF) {
    header = jpeg_header(b);
  }
  if (!header) return header;
  if (header->width == 0 || header->height == 0) return Error{UNREADABLE_IMAGE};
  // Multiplied in 64 bits: 65536 × 65536 would wrap to 0 in 32 bits and pass the limit. The
  // message spells out 40 megapixels, so it has to change together with the constant.
  if (uint64_t(header->width) * header->height > MAX_IMAGE_PIXELS)
    return Error{"الصورة كبيرة جداً (" + std::to_string(header->width) + "×" + std::to_string(header->height) +
                 " بكسل)؛ الحد الأقصى 40 ميجابكسل. صغّر الصورة وأعد المحاولة."};
  return header;
}

std::string without_direction_marks(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t start = pos;
    const uint32_t c = next_code_point(word, pos);
    const bool mark = c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    // Copies the original bytes of the code point instead of encoding it again.
    if (!mark) out.append(word.substr(start, pos - start));
  }
  return out;
}

// The height is raised to at least 1 for the row test, while the centre uses the height as given:
// top 10 and height 0.5 give a centre of 10.25 and h 1.
OcrWord make_ocr_word(std::string text, float left, float top, float height) {
  const float h = (std::isnan(height) || height < 1.0f) ? 1.0f : height;
  return OcrWord{std::move(text), left, top + height * 0.5f, h};
}

void sort_ocr_words_by_y(std::vector<OcrWord>& words) {
  std::stable_sort(words.begin(), words.end(), [](const OcrWord& a, const OcrWord& b) { return a.cy < b.cy; });
}
void sort_ocr_words_by_x(std::vector<OcrWord>& words) {
  std::stable_sort(words.begin(), words.end(), [](const OcrWord& a, const OcrWord& b) { return a.x < b.x; });
}

std::string ocr_words_to_text(std::vector<OcrWord> words) {
  // Sorting by centre first is what allows each word to be compared with the latest row only.
  sort_ocr_words_by_y(words);
  std::vector<std::vector<OcrWord>> lines;
  for (OcrWord& w : words) {
    if (!lines.empty()) {
      const auto& last = lines.back();
      float sum_cy = 0, sum_h = 0;
      for (const OcrWord& o : last) sum_cy += o.cy, sum_h += o.h;
      const float n = static_cast<float>(last.size());
      // The row's mean centre and mean height are taken anew for each word. With centres 10 and 12
      // the mean is 11, so a word at 15 joins if 4 is within the mean height times the factor.
      if ((sum_h / n) * ROW_JOIN_FACTOR >= std::fabs(w.cy - sum_cy / n)) {
        lines.back().push_back(std::move(w));
        continue;
      }
    }
    lines.push_back({std::move(w)});
  }
  std::string out;
  for (auto& line : lines) {
    sort_ocr_words_by_x(line);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i) out += ' ';
      out += line[i].text;
    }
    out += '\n';
  }
  return out;
}

}  // namespace kestov::ocr
