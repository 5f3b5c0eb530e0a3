// Invoice images drawn with Pango and Cairo for the recognition tests and
// benchmark, so the right reading is known: a white page, one black text
// line per entry, and optionally what a phone photo does to it (a tilt, a
// smaller size, grain, light falling off to one side, JPEG compression).
// Only for tests and benchmarks (they link pangocairo).
#pragma once

#include <cairo.h>
#include <leptonica/allheaders.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace kestov::ocr::rendered {

inline cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// What the camera does to the printed page.
struct Photo {
  double tilt_degrees = 0;  // turned clockwise by this much
  double scale = 1;         // the page's size in the picture
  int grain = 0;            // each pixel moved up to this many grey levels
  bool side_light = false;  // the right edge darker than the left
  int jpeg_quality = 0;     // 0: a PNG
};

struct Image {
  std::string bytes;
  const char* media_type;
};

// The lines, `width` pixels wide, in DejaVu Sans of `font_px`, as `photo` says.
inline Image invoice_image(const std::vector<std::string>& lines, int width, int font_px, const Photo& photo) {
  const int step = font_px * 12 / 5;
  const int page_h = 2 * step + step * static_cast<int>(lines.size());
  const double s = photo.scale;
  const int w = static_cast<int>(width * s), h = static_cast<int>(page_h * s);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_translate(cr, w / 2.0, h / 2.0);
  cairo_rotate(cr, photo.tilt_degrees * M_PI / 180.0);
  cairo_scale(cr, s, s);
  cairo_translate(cr, -width / 2.0, -page_h / 2.0);
  cairo_set_source_rgb(cr, 0, 0, 0);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(("DejaVu Sans " + std::to_string(font_px) + "px").c_str());
  pango_layout_set_font_description(layout, font);
  int y = step;
  for (const auto& line : lines) {
    pango_layout_set_text(layout, line.c_str(), -1);
    cairo_move_to(cr, font_px * 1.5, y);
    pango_cairo_show_layout(cr, layout);
    y += step;
  }
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  if (photo.grain > 0 || photo.side_light) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> grain(-photo.grain, photo.grain);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < w; ++col) {
        // Light falls to 55 % at the right edge.
        const double light = photo.side_light ? 1.0 - 0.45 * col / w : 1.0;
        const int g = photo.grain > 0 ? grain(rng) : 0;
        for (int c = 0; c < 3; ++c) {
          unsigned char& px = data[row * stride + col * 4 + c];
          px = static_cast<unsigned char>(std::clamp(static_cast<int>(px * light) + g, 0, 255));
        }
      }
    cairo_surface_mark_dirty(surface);
  }
  std::string png;
  cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  if (photo.jpeg_quality <= 0) return {std::move(png), "image/png"};
  Pix* pix = pixReadMem(reinterpret_cast<const l_uint8*>(png.data()), png.size());
  l_uint8* jpeg = nullptr;
  size_t size = 0;
  pixWriteMemJpeg(&jpeg, &size, pix, photo.jpeg_quality, 0);
  pixDestroy(&pix);
  std::string out(reinterpret_cast<const char*>(jpeg), size);
  std::free(jpeg);
  return {std::move(out), "image/jpeg"};
}

// PNG bytes of the lines, `width` pixels wide, in DejaVu Sans of `font_px`.
inline std::string invoice_png(const std::vector<std::string>& lines, int width = 900, int font_px = 20) {
  return invoice_image(lines, width, font_px, Photo{}).bytes;
}

inline std::string base64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += a[(n >> s) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += rest == 2 ? a[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

inline std::string data_url(const std::string& png) { return "data:image/png;base64," + base64(png); }
inline std::string data_url(const Image& image) {
  return "data:" + std::string(image.media_type) + ";base64," + base64(image.bytes);
}

}  // namespace kestov::ocr::rendered
