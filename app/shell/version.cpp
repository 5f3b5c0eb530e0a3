/*
 * Wraps two build macros in functions, so including the header needs neither macro.
 */
#include "app/shell/version.h"

namespace kestov::desktop {

std::string_view update_base_url() { return KESTOV_UPDATE_BASE_URL; }
std::string_view update_publisher_key() { return KESTOV_UPDATE_PUBLISHER_KEY; }

}  // namespace kestov::desktop
