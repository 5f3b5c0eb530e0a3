// The start page the program carries inside itself: one right-to-left Arabic
// document with its own style and script, loading nothing from the network.
#pragma once

#include <string_view>

namespace kestov::desktop {

extern const std::string_view START_PAGE_HTML;

}  // namespace kestov::desktop
