// The program's icon, carried inside it and shared by the window and the tray.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestov::desktop {

extern const unsigned char APP_ICON_PNG[];
extern const std::size_t APP_ICON_PNG_SIZE;

struct DecodedIcon {
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom, packed
  int width = 0;
  int height = 0;
};

// The icon as RGBA pixels; nothing when the image cannot be decoded.
std::optional<DecodedIcon> decode_app_icon();

// The icon as a pixbuf the caller owns (g_object_unref), or null when decoding
// fails or the pixel count does not match the size.
GdkPixbuf* load_app_icon();

}  // namespace kestov::desktop
