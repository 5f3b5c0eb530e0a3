// The program's version and the build settings of its self-update.
#pragma once

#include <string_view>

namespace kestov::desktop {

// Shown in the tray and compared by the self-update.
inline constexpr std::string_view APP_VERSION = "3.1.0";

// The HTTPS base address of the update endpoint, without a trailing slash;
// empty when this build has no update endpoint.
std::string_view update_base_url();
// The publisher's Ed25519 public key as 64 hexadecimal digits; empty turns
// updates off.
std::string_view update_publisher_key();

}  // namespace kestov::desktop
