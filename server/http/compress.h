// gzip compression of answers for clients that accept it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/http/message.h"

namespace kestov::http {

// Bodies shorter than this are sent as they are: gzip's own header and
// trailer would make them longer.
inline constexpr std::size_t MIN_COMPRESS_BYTES = 32;

// Whether an Accept-Encoding value accepts gzip: a "gzip" (or "x-gzip")
// entry, or failing that a "*" entry, whose q-value is above zero. Names are
// case-insensitive; an entry with a malformed q-value counts as refused.
bool accepts_gzip(std::string_view accept_encoding);

// Whether an answer to a request with this Accept-Encoding value (nullopt:
// none sent) may be compressed at all: compress_response's first test, read
// before an answer is made by a handler that would make it otherwise when it
// goes out uncompressed.
bool may_compress(std::optional<std::string_view> accept_encoding);

// Whether an answer of this content type is worth compressing: every type
// except those starting with "application/grpc", "image/" (though
// "image/svg+xml" is text and is compressed) or "text/event-stream"
// (case-insensitive). A missing content type qualifies.
bool compressible_type(std::optional<std::string_view> content_type);

// `data` as a gzip member (RFC 1952); above 1 MiB at zlib's fastest level,
// in pieces on several threads (gzip_in_pieces), so that a large answer does
// not hold its connection's thread for long. There, `piece_starts` (offsets,
// ascending) may say where the text is cut into pieces that recur unchanged
// in later texts, such as a store's lines of which a scan changes one: it is
// cut there instead, and a piece whose bytes were deflated lately, for this
// answer or another, is taken as it was deflated then (the host keeps the
// pieces of a few such answers). Safe to call from any number of threads.
std::string gzip(std::string_view data, std::span<const std::size_t> piece_starts = {});

// The gzip form of a large text, its pieces compressed at once on several
// threads. One gzip member; each piece is deflated without the window of the
// one before, so the result is a little larger than one stream would be.
inline constexpr std::size_t GZIP_PIECE_BYTES = std::size_t{4} << 20;
inline constexpr std::size_t MAX_GZIP_THREADS = 8;
std::string gzip_in_pieces(std::string_view data, std::size_t piece_size = GZIP_PIECE_BYTES);


// Compresses `res` in place when the request's Accept-Encoding value
// accepts gzip (may_compress) and the answer qualifies: not a stream, not already encoded (neither
// `encoded` set nor a Content-Encoding header), a body of at least
// MIN_COMPRESS_BYTES, and a compressible_type. A shared body is compressed
// once, its gzip form kept with it for every answer. A compressed answer gets
// "Content-Encoding: gzip" and "Accept-Encoding" in its Vary header. Returns
// whether it compressed.
bool compress_response(Response& res, std::optional<std::string_view> accept_encoding);

}  // namespace kestov::http
