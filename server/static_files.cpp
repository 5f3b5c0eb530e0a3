/*
 * Turns a request target into a complete answer from files held in memory as raw DEFLATE data. The
 * target is cut down to a path, mapped to a file name and looked up by binary search; the file is
 * then inflated and checked once, and its bytes are kept. A client that accepts gzip gets the
 * stored data in a gzip frame, which is also kept, so nothing is compressed at run time. The
 * public calls all end in in_place(), which leaves the body as a view into the set, and serve()
 * copies it out. The certificate download is separate and works from the text it is given.
 */
#include "server/static_files.h"

#include "server/http/compress.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/util/json.h"
#include "core/util/text.h"

namespace kestov {

namespace {

constexpr std::string_view OCTET_STREAM = "application/octet-stream";
constexpr std::string_view NOT_FOUND_TYPE = "text/plain; charset=utf-8";
constexpr std::string_view CA_CERT_TYPE = "application/x-x509-ca-cert";
constexpr std::string_view CA_CERT_DISPOSITION = "attachment; filename=\"KESTOV-Local-CA.crt\"";
constexpr std::string_view CA_NOT_READY_MESSAGE = "شهادة الأمان غير جاهزة بعد، حاول مرة أخرى بعد قليل.";

struct MediaType {
  std::string_view extension;  // lower case
  std::string_view type;
};

// Media types of the files a web client ships, sorted by extension.
constexpr std::array MEDIA_TYPES = {
    MediaType{"css", "text/css"},
    MediaType{"csv", "text/csv"},
    MediaType{"gif", "image/gif"},
    MediaType{"htm", "text/html"},
    MediaType{"html", "text/html"},
    MediaType{"ico", "image/x-icon"},
    MediaType{"jpeg", "image/jpeg"},
    MediaType{"jpg", "image/jpeg"},
    MediaType{"js", "text/javascript"},
    MediaType{"json", "application/json"},
    MediaType{"map", "application/json"},
    MediaType{"mjs", "text/javascript"},
    MediaType{"mp3", "audio/mpeg"},
    MediaType{"ogg", "audio/ogg"},
    MediaType{"otf", "font/otf"},
    MediaType{"pdf", "application/pdf"},
    MediaType{"png", "image/png"},
    MediaType{"svg", "image/svg+xml"},
    MediaType{"ttf", "font/ttf"},
    MediaType{"txt", "text/plain"},
    MediaType{"wasm", "application/wasm"},
    MediaType{"wav", "audio/wav"},
    MediaType{"webmanifest", "application/manifest+json"},
    MediaType{"webp", "image/webp"},
    MediaType{"woff", "font/woff"},
    MediaType{"woff2", "font/woff2"},
    MediaType{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    MediaType{"xml", "text/xml"},
};

// An alias matches the whole path exactly and is tried before slashes are trimmed, so "/mobile/"
// needs a row of its own beside "/mobile".
struct Alias {
  std::string_view path;
  std::string_view name;
};

constexpr std::array ALIASES = {
    Alias{"/", "index.html"},        Alias{"/index.html", "index.html"}, Alias{"/mobile", "mobile.html"},
    Alias{"/mobile/", "mobile.html"}, Alias{"/scanner", "mobile.html"},   Alias{"/scanner-only", "mobile.html"},
};

// The path part of a request target: the query and fragment dropped, and the
// scheme and authority of an absolute-form target skipped.
std::string_view uri_path(std::string_view uri) {
  // Without a "?" or "#" the search gives npos, and substr then keeps the whole text. The cut
  // comes first so that a "/" inside a query is not taken for the start of the path.
  uri = uri.substr(0, uri.find_first_of("?#"));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (ascii_istarts_with(uri, scheme)) {
      const auto slash = uri.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
    }
  }
  return uri;
}

// Appends the least significant byte first, whatever the machine's byte order: 0x01020304 is
// written as 04 03 02 01.
void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The stored raw DEFLATE data as a gzip member (RFC 1952): a fixed 10-byte
// header, the data, then CRC-32 and length of the original content.
std::string gzip_frame(const EmbeddedFile& file) {
  static constexpr unsigned char HEADER[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 0xff};
  std::string out;
  // The frame adds 10 bytes in front and 8 behind, so 1000 stored bytes make a string of 1018.
  out.reserve(sizeof HEADER + file.deflate_size + 8);
  out.append(reinterpret_cast<const char*>(HEADER), sizeof HEADER);
  out.append(reinterpret_cast<const char*>(file.deflate), file.deflate_size);
  put_le32(out, file.crc32);
  put_le32(out, static_cast<std::uint32_t>(file.size));  // ISIZE is the length modulo 2^32
  return out;
}

// Inflates in one pass into a buffer of the recorded size and returns true when length and CRC-32
// both match. On false, `out` may hold partial data, which the caller has to discard.
bool inflate_raw(const EmbeddedFile& file, std::string& out) {
  // zlib counts in uInt, so a larger size would be cut short by the casts below.
  if (file.deflate_size > UINT_MAX || file.size > UINT_MAX) return false;
  z_stream zs{};
  // Negative window bits tell zlib that the data is raw DEFLATE, with no zlib or gzip header to
  // expect.
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  out.assign(file.size, '\0');
  // An empty output buffer still needs a valid pointer for zlib to finish the stream.
  unsigned char spare = 0;
  zs.next_in = const_cast<Bytef*>(file.deflate);
  zs.avail_in = static_cast<uInt>(file.deflate_size);
  zs.next_out = out.empty() ? &spare : reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.empty() ? 1 : static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  // The stream must have ended, filled the buffer exactly and left no stored bytes over. With a
  // recorded size of 10, a stream of 12 bytes cannot end in the buffer and one of 8 leaves
  // total_out at 8, so both are refused.
  const bool whole = rc == Z_STREAM_END && zs.total_out == file.size && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return false;
  const auto crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
  return static_cast<std::uint32_t>(crc) == file.crc32;
}

StaticAnswer not_found() {
  StaticAnswer a;
  a.status = 404;
  a.headers.emplace_back("Content-Type", NOT_FOUND_TYPE);
  a.body = "not found";
  return a;
}

StaticAnswer corrupt() {
  StaticAnswer a;
  a.status = 500;
  a.headers.emplace_back("Content-Type", NOT_FOUND_TYPE);
  a.body = "corrupt embedded file";
  return a;
}

}  // namespace

// The pointer leads into `headers`, so it is valid while this answer lives and its headers are not
// changed.
const std::string* StaticAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return &value;
  }
  return nullptr;
}

std::string_view static_media_type(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Looking at the last component alone keeps a dot in a folder name out of it: "dir.v2/file" has
  // no extension, while "xlsx.full.min.js" has "js".
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return OCTET_STREAM;
  const std::string ext = ascii_lower(last.substr(dot + 1));
  // The binary search relies on MEDIA_TYPES being sorted; a row added out of order could make its
  // own or other extensions come back as unknown.
  const auto it = std::lower_bound(MEDIA_TYPES.begin(), MEDIA_TYPES.end(), ext,
                                   [](const MediaType& m, const std::string& e) { return m.extension < e; });
  return (it != MEDIA_TYPES.end() && it->extension == ext) ? it->type : OCTET_STREAM;
}

std::string_view static_cache_control(std::string_view name) {
  // "sw.js" is compared as a whole name, so "vendor/sw.js" gets the short cache time instead.
  if (name.ends_with(".html") || name.ends_with(".webmanifest") || name == "sw.js") return "no-cache";
  return STATIC_CACHE_SHORT;
}

std::string served_name(std::string_view path) {
  for (const Alias& alias : ALIASES) {
    if (path == alias.path) return std::string(alias.name);
  }
  const auto first = path.find_first_not_of('/');
  std::string name(first == std::string_view::npos ? std::string_view() : path.substr(first));
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// What is made lazily for one file. The two flags are separate, so a file that no client asks for
// as gzip does not hold a frame as well. Once its flag is done a string is not changed again,
// which lets references and views to it be handed out without a lock.
struct StaticFiles::Slot {
  std::once_flag once;
  std::string bytes;
  bool ok = false;
  std::once_flag gzip_once;
  std::string gzip;
};

StaticFiles::StaticFiles(std::span<const EmbeddedFile> files)
    : files_(files), slots_(std::make_unique<Slot[]>(files.size())) {}

// Defined here because destroying the array needs the complete Slot type, which the header only
// declares.
StaticFiles::~StaticFiles() = default;

const EmbeddedFile* StaticFiles::find(std::string_view name) const {
  const auto it = std::lower_bound(files_.begin(), files_.end(), name,
                                   [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  return (it != files_.end() && it->name == name) ? &*it : nullptr;
}

const std::string* StaticFiles::content(const EmbeddedFile& file) const {
  // slots_ runs parallel to files_, and the index comes from the entry's address. `file` must
  // therefore be an element of this set's own table; a copy of an entry would give a meaningless
  // index.
  Slot& slot = slots_[static_cast<std::size_t>(&file - files_.data())];
  std::call_once(slot.once, [&] {
    slot.ok = inflate_raw(file, slot.bytes);
    // The failure is remembered too: later requests see ok as false without inflating again.
    if (!slot.ok) slot.bytes.clear();
  });
  return slot.ok ? &slot.bytes : nullptr;
}

const std::string& StaticFiles::gzip_of(const EmbeddedFile& file) const {
  Slot& slot = slots_[static_cast<std::size_t>(&file - files_.data())];
  std::call_once(slot.gzip_once, [&] { slot.gzip = gzip_frame(file); });
  return slot.gzip;
}

// The answers proper, the body left in place; serve() copies it out.
namespace {
StaticAnswer copied_out(StaticAnswer a) {
  // The exchange clears the view, so a copied answer has its bytes in `body` alone. The 404 and
  // 500 answers have no kept_body and pass through unchanged.
  if (!a.kept_body.empty()) a.body = std::string(std::exchange(a.kept_body, {}));
  return a;
}
}  // namespace

// Passing nullopt differs from passing an empty header value: here the answer carries no Vary,
// even for a file that could be compressed.
StaticAnswer StaticFiles::serve(std::string_view uri) const { return copied_out(in_place(uri, std::nullopt)); }

StaticAnswer StaticFiles::serve(std::string_view uri, std::string_view accept_encoding) const {
  return copied_out(in_place(uri, accept_encoding));
}

StaticAnswer StaticFiles::serve_in_place(std::string_view uri, std::string_view accept_encoding) const {
  return in_place(uri, accept_encoding);
}

StaticAnswer StaticFiles::in_place(std::string_view uri, std::optional<std::string_view> accept_encoding) const {
  const EmbeddedFile* file = find(served_name(uri_path(uri)));
  if (file == nullptr) return not_found();
  // The gzip body is made from the stored data alone, so check it once as a
  // plain answer would, rather than send a stream that cannot be read.
  const std::string* bytes = content(*file);
  if (bytes == nullptr) return corrupt();
  // The type is taken from the file found, not from the request, so "/mobile" is answered as the
  // "text/html" of mobile.html.
  const std::string_view type = static_media_type(file->name);
  StaticAnswer a;
  a.headers.emplace_back("Content-Type", type);
  a.headers.emplace_back("Cache-Control", static_cache_control(file->name));
  // The length tested is that of the original content, not of the stored data.
  const bool compressible = file->size >= http::MIN_COMPRESS_BYTES && http::compressible_type(type);
  if (compressible && accept_encoding && http::accepts_gzip(*accept_encoding)) {
    a.headers.emplace_back("Content-Encoding", "gzip");
    a.headers.emplace_back("Vary", "Accept-Encoding");
    a.kept_body = gzip_of(*file);
    a.gzip_encoded = true;
    return a;
  }
  // The plain form needs Vary as well, or a cache could hand it to clients that asked for the
  // other form.
  if (compressible && accept_encoding) a.headers.emplace_back("Vary", "Accept-Encoding");
  a.kept_body = *bytes;
  return a;
}

const StaticFiles& embedded_static_files() {
  // Built on the first call, with the language making racing first calls wait, and kept until the
  // program exits. The views in in-place answers rely on that lifetime.
  static const StaticFiles files(embedded_files());
  return files;
}

StaticAnswer static_file_handler(std::string_view uri) { return embedded_static_files().serve(uri); }

StaticAnswer static_file_handler(std::string_view uri, std::string_view accept_encoding) {
  return embedded_static_files().serve(uri, accept_encoding);
}

StaticAnswer static_file_in_place(std::string_view uri, std::string_view accept_encoding) {
  return embedded_static_files().serve_in_place(uri, accept_encoding);
}

StaticAnswer ca_cert_handler(std::string_view ca_pem) {
  StaticAnswer a;
  // An empty text returns early with a 503 and no Content-Disposition, so a browser is not told to
  // save the message as a certificate.
  if (ca_pem.empty()) {
    a.status = 503;
    a.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    a.headers.emplace_back("Cache-Control", "no-store");
    a.body = Json{{"success", false}, {"message", CA_NOT_READY_MESSAGE}}.dump();
    return a;
  }
  a.headers.emplace_back("Content-Type", CA_CERT_TYPE);
  a.headers.emplace_back("Content-Disposition", CA_CERT_DISPOSITION);
  a.body = ca_pem;
  return a;
}

}  // namespace kestov
