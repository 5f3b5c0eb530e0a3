// Digests as the shell compares them: lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestov::desktop {

std::string lower_hex(const unsigned char* bytes, std::size_t n);
// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kestov::desktop
