/*
 * Hashes bytes with OpenSSL and writes the digest as hexadecimal text, two digits a byte.
 */
#include "app/shell/digest.h"

#include <openssl/evp.h>

namespace kestov::desktop {

std::string lower_hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The high half goes first, so 0x2f becomes "2f".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to the 32 bytes used of the larger buffer.
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return lower_hex(digest, len);
}

}  // namespace kestov::desktop
