// The web client served from memory, and the download of the host's
// certificate authority.
//
// Everything here is a plain function from a request's parts to an answer
// value; the router turns the value into an HTTP response.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/embed/embedded_files.h"

namespace kestov {

// Cache-Control of every embedded file that the browser may keep for a while.
inline constexpr std::string_view STATIC_CACHE_SHORT = "public, max-age=300";

// Answers below this many body bytes are never compressed: the gzip frame alone
// costs 18 bytes.

// One HTTP answer. `headers` are in the order they are to be sent; the router
// adds Content-Length itself.
struct StaticAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set instead of `body` by the in-place answers: the bytes stay in the
  // file set, which outlives every answer, and are sent without a copy.
  std::string_view kept_body;
  // The body is already a gzip stream and the headers carry
  // "Content-Encoding: gzip": the router's compression layer must pass it on
  // unchanged.
  bool gzip_encoded = false;

  // The value of the first header of that name (ASCII case-insensitive), or
  // nullptr.
  const std::string* header(std::string_view name) const;
};

// Content-Type for a served name: the media type of the extension of its last
// path component (the text after the last ".", unless that "." starts the
// component), compared without regard to ASCII case; "application/octet-stream"
// for no extension or an unknown one. No charset is added.
std::string_view static_media_type(std::string_view name);

// Cache-Control for a served name: "no-cache" for pages (".html"), the web-app
// manifest (".webmanifest") and the service worker "sw.js" so that a new
// version shows at the next load; STATIC_CACHE_SHORT for everything else.
std::string_view static_cache_control(std::string_view name);

// The embedded name a request path asks for: one of the page aliases ("/",
// "/index.html", "/mobile", "/mobile/", "/scanner", "/scanner-only") when the
// whole path is one, else the path without its leading "/"s and with every
// "\" turned into "/". The path is taken as received (no percent-decoding).
std::string served_name(std::string_view path);

// A set of embedded files served by name. The inflated content of a file is
// made on its first request and kept for the life of the set.
//
// Thread safety: every member may be called concurrently; the one-time
// inflation of a file runs once even when first requests race.
class StaticFiles {
 public:
  // `files` must be sorted by name in byte order with unique names and must
  // outlive the set.
  explicit StaticFiles(std::span<const EmbeddedFile> files);
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;
  ~StaticFiles();

  // The entry of exactly this name (case-sensitive), or nullptr.
  const EmbeddedFile* find(std::string_view name) const;

  // The inflated content of `file`, an entry of this set; nullptr when the
  // stored data does not inflate to the recorded length and CRC-32.
  const std::string* content(const EmbeddedFile& file) const;

  // The answer for a request URI (origin form "/path?query", or absolute form
  // "http://host/path"); method, headers and body play no part.
  //   found:     200, the file's bytes, Content-Type and Cache-Control;
  //   not found: 404 "not found" as "text/plain; charset=utf-8";
  //   corrupt:   500 "corrupt embedded file" (a build fault; never expected).
  StaticAnswer serve(std::string_view uri) const;

  // As serve(uri), for a client that sent this Accept-Encoding value. A found
  // file whose answer qualifies for compression (server/http/compress.h) also carries "Vary: Accept-Encoding";
  // when the client accepts gzip its body is the stored DEFLATE data framed
  // as gzip (nothing is recompressed) with "Content-Encoding: gzip" and
  // `gzip_encoded` set. No other encoding is offered.
  StaticAnswer serve(std::string_view uri, std::string_view accept_encoding) const;
  // As serve(uri, accept_encoding) with the file's bytes (or its gzip frame,
  // made once and kept) in `kept_body` and `body` left empty.
  StaticAnswer serve_in_place(std::string_view uri, std::string_view accept_encoding) const;

 private:
  // The gzip frame of `file`, made on its first request and kept.
  const std::string& gzip_of(const EmbeddedFile& file) const;
  // serve_in_place; without an Accept-Encoding value, as serve(uri).
  StaticAnswer in_place(std::string_view uri, std::optional<std::string_view> accept_encoding) const;

  struct Slot;
  std::span<const EmbeddedFile> files_;
  std::unique_ptr<Slot[]> slots_;
};

// The web client compiled into this program.
const StaticFiles& embedded_static_files();

// The fallback route: embedded_static_files().serve(...).
StaticAnswer static_file_handler(std::string_view uri);
StaticAnswer static_file_handler(std::string_view uri, std::string_view accept_encoding);
// The same answer with the bytes left in place (StaticFiles::serve_in_place).
StaticAnswer static_file_in_place(std::string_view uri, std::string_view accept_encoding);

// GET /ca.crt with the certificate authority's PEM text (the caller copies it
// from the server state under its lock). A non-empty text answers 200 with the
// text, "application/x-x509-ca-cert" and an attachment name of
// "KESTOV-Local-CA.crt". While the text is empty (the certificate is not made
// yet, or could not be made) the answer is 503 with the JSON body
// {"success": false, "message": ...} and "Cache-Control: no-store", so a phone
// never saves an empty certificate file.
StaticAnswer ca_cert_handler(std::string_view ca_pem);

}  // namespace kestov
