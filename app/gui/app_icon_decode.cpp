/*
 * Decodes the embedded PNG into tightly packed RGBA bytes and builds the window icon's pixbuf from
 * them. load_app_icon calls decode_app_icon, checks the byte count and moves the bytes into the
 * pixbuf's buffer. A failed decoding travels up as an empty optional, then as null.
 */
#include <cstring>

#include "app/gui/app_icon.h"

namespace kestov::desktop {

std::optional<DecodedIcon> decode_app_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  bool written = gdk_pixbuf_loader_write(loader, APP_ICON_PNG, APP_ICON_PNG_SIZE, nullptr) &&
                 gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pix = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<DecodedIcon> out;
  if (pix && gdk_pixbuf_get_bits_per_sample(pix) == 8 && gdk_pixbuf_get_colorspace(pix) == GDK_COLORSPACE_RGB) {
    DecodedIcon icon;
    icon.width = gdk_pixbuf_get_width(pix);
    icon.height = gdk_pixbuf_get_height(pix);
    const int channels = gdk_pixbuf_get_n_channels(pix);
    const int stride = gdk_pixbuf_get_rowstride(pix);
    const guchar* pixels = gdk_pixbuf_read_pixels(pix);
    if (channels == 3 || channels == 4) {
      icon.rgba.reserve(static_cast<std::size_t>(icon.width) * icon.height * 4);
      for (int y = 0; y < icon.height; ++y) {
        const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < icon.width; ++x) {
          // The rowstride may include padding, which the output drops. With three channels, pixel
          // 10,20,30 becomes 10,20,30,255.
          const guchar* p = row + x * channels;
          icon.rgba.insert(icon.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
        }
      }
      out = std::move(icon);
    }
  }
  // The loader owns the pixbuf, so it goes only after the pixels are copied.
  g_object_unref(loader);
  return out;
}

GdkPixbuf* load_app_icon() {
  auto icon = decode_app_icon();
  if (!icon || icon->rgba.size() != static_cast<std::size_t>(icon->width) * icon->height * 4) return nullptr;
  // The pixbuf does not copy its data, so the vector lives on the heap until the destroy callback
  // deletes it.
  auto* copy = new std::vector<std::uint8_t>(std::move(icon->rgba));
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4,
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, copy);
}

}  // namespace kestov::desktop
