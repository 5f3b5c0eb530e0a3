// Invoice images drawn with Pango and Cairo for the recognition test and
// benchmark, so the right reading is known: a white page, one black text
// line per entry. Only for tests and benchmarks (they link pangocairo).
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestov::ocr::rendered {

inline cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// PNG bytes of the lines, `width` pixels wide, in DejaVu Sans of `font_px`.
inline std::string invoice_png(const std::vector<std::string>& lines, int width = 900, int font_px = 20) {
  const int step = font_px * 12 / 5;
  const int height = 2 * step + step * static_cast<int>(lines.size());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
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
  std::string png;
  cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  return png;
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

}  // namespace kestov::ocr::rendered
