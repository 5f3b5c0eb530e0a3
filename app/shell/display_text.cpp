/*
 * Wraps text in direction marks; a path is first made valid UTF-8.
 */
#include "app/shell/display_text.h"

#include "core/util/text.h"

namespace kestov::desktop {

std::string ltr_isolated(std::string_view text) {
  // Empty text gets no marks, so it stays empty.
  if (text.empty()) return "";
  return "\u2066" + std::string(text) + "\u2069";
}

std::string shown_path(const std::filesystem::path& path) { return ltr_isolated(utf8_lossy(path.string())); }

}  // namespace kestov::desktop
