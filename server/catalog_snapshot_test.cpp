/*
 * Checks that gzip_in_pieces yields a single gzip member that inflates back to the same text, for
 * texts shorter than, equal to and longer than the piece size.
 */
#include "server/catalog_snapshot.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace kestov {
namespace {

// The text of one gzip member, and whether the member took the whole input.
std::pair<std::string, bool> gunzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper alone, so a raw or zlib stream
  // fails.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Truncated input ends the loop too: inflate then reports no progress instead of Z_OK.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Bytes left unread would mean a second member.
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return {out, whole};
}

TEST(GzipInPieces, IsOneMemberThatInflatesToTheText) {
  std::mt19937 rng(1);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "[" + std::to_string(rng() % 1000) + ",\"بنادول\",\"Panadol\"],";
  const std::size_t piece = 1000;
  // With pieces of 1000: empty, 1, 999, 1000, 1001, 3500 and the full text.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 3 * piece + 500, text.size()}) {
    std::string part = text.substr(0, size);
    auto [back, whole] = gunzip(gzip_in_pieces(part, piece));
    EXPECT_TRUE(whole) << size;
    EXPECT_EQ(back, part) << size;
  }
  EXPECT_LT(gzip_in_pieces(text).size(), text.size() / 4);
}

}  // namespace
}  // namespace kestov
