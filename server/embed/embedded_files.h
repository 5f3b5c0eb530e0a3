// The web client compiled into the program: one entry per served file.
//
// The table is generated at build time from the files under web/ (see
// embed_gen.cpp) and is read-only data: safe to read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestov {

struct EmbeddedFile {
  // Served name: the path under web/ with "/" separators, e.g. "vendor/qrcode.js".
  std::string_view name;
  // The file's content as raw DEFLATE (no zlib or gzip wrapper).
  const unsigned char* deflate = nullptr;
  std::size_t deflate_size = 0;
  // Length and CRC-32 of the original content: what a gzip trailer needs, and a
  // check on the inflated bytes.
  std::size_t size = 0;
  std::uint32_t crc32 = 0;
  // SHA-256 of the original content.
  std::array<std::uint8_t, 32> sha256{};
  // Unix times in nanoseconds. The creation time is the earlier of the birth
  // time and the modification time: a file unpacked from an archive or a fresh
  // checkout is born after the modification time it was given, and a file
  // system that keeps no birth time gives the modification time alone.
  std::int64_t created_ns = 0;
  std::int64_t modified_ns = 0;
};

// Every embedded file, sorted by name in byte order, names unique.
std::span<const EmbeddedFile> embedded_files();

}  // namespace kestov
