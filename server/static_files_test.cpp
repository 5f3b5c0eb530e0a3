/*
 * Checks that static answers carry the right bytes and headers, first over a small set packed in
 * memory and later over the table compiled into the program. The small set is compressed here with
 * zlib and gzip answers are decoded with zlib's own reader, so the expected bytes do not come from
 * the code under test. The compiled table is compared with its source files on disk. The last
 * tests run the embedding tool on a temporary folder and read the source text it writes; these and
 * the disk comparisons depend on the KESTOV_ path macros set by the build.
 */
#include "server/static_files.h"
#include "server/http/compress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/util/json.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;

// Packs a string the way the set expects its stored data: negative window bits leave out the zlib
// header and trailer, matching the -15 that the server inflates with.
std::string raw_deflate(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives a size that is enough for the whole result, so a single Z_FINISH call must
  // reach the end of the stream. The string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Decodes a whole gzip member with zlib's own gzip reader; nullopt when zlib
// refuses it (bad header, CRC or length).
std::optional<std::string> gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept gzip framing alone, so a bare DEFLATE or zlib
  // stream is refused.
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return std::nullopt;
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  // Each round empties the buffer into `out`. A truncated input stops making progress and yields a
  // code other than Z_OK, which ends the loop and fails the check below.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  // Leftover input counts as a failure too, so stray bytes after the gzip trailer would be
  // noticed.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

// A file that cannot be opened reads as an empty string, so a wrong path shows up as a content
// mismatch in the caller.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::array<std::uint8_t, 32> sha256(const std::string& s) {
  std::array<std::uint8_t, 32> d{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// Makes exactly n bytes of repetitive text that compresses well. Each line contains the length so
// far, so lines differ: with seed 'a' the first ends in "x * 0; }" and is 33 bytes long, so the
// second has 33. The last line is cut off where n falls.
std::string text_of_size(std::size_t n, char seed) {
  std::string s;
  while (s.size() < n) s += std::string("function f") + seed + "(x) { return x * " + std::to_string(s.size()) + "; }\n";
  s.resize(n);
  return s;
}

// A small web folder built in memory the way the build tool builds the real
// one: raw DEFLATE, CRC-32 and length per file, sorted by name.
class FakeWeb : public testing::Test {
 protected:
  struct Row {
    std::string name;
    std::string content;
  };

  // The files are chosen to differ in type, size and cache rule. "tiny.js" has 3 bytes and stays
  // below the compression limit, while the woff2 file has 4 + 60 = 64 bytes and is expected to be
  // compressed. The PNG and wasm headers are given with an explicit length, since a NUL byte would
  // otherwise end the literal early.
  void SetUp() override {
    Add("app.js", text_of_size(5000, 'a'));
    Add("index.html", "<!DOCTYPE html><html dir=\"rtl\"><body>الرئيسية</body></html>");
    Add("mobile.html", "<!DOCTYPE html><html dir=\"rtl\"><body>الجوال</body></html>");
    Add("sw.js", text_of_size(400, 's'));
    Add("style.css", "body { direction: rtl; margin: 0; padding: 0; }");
    Add("icon-192.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x01'));
    Add("manifest.webmanifest", "{\"name\":\"كيستوف\",\"start_url\":\"/\"}");
    Add("tiny.js", "x=1");
    Add("vendor/xlsx.full.min.js", text_of_size(70000, 'x'));
    Add("vendor/zxing_reader.wasm", std::string("\0asm\1\0\0\0", 8) + text_of_size(100, 'w'));
    Add("vendor/fonts/cairo-1.woff2", "wOF2" + text_of_size(60, 'f'));
  }

  // Rows have to be added before Files() is called, because the table is built from the rows as
  // they stand then.
  void Add(std::string name, std::string content) { rows_.push_back({std::move(name), std::move(content)}); }

  // The set over the rows; `corrupt` names a file whose recorded CRC is wrong.
  const StaticFiles& Files(std::string_view corrupt = {}) {
    // StaticFiles finds names by binary search, so the rows are put in byte order before the table
    // is filled. Call this once per test: a second call would append every row to the table again.
    std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
    for (const Row& r : rows_) {
      // The entry points straight at these bytes. A vector would move its strings as it grows, and
      // a short string keeps its characters inside the object, so the pointer would be left
      // dangling; a deque leaves existing elements in place.
      const std::string& packed = packed_.emplace_back(raw_deflate(r.content));
      EmbeddedFile f;
      f.name = r.name;
      f.deflate = reinterpret_cast<const unsigned char*>(packed.data());
      f.deflate_size = packed.size();
      f.size = r.content.size();
      f.crc32 = static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(r.content.data()), static_cast<uInt>(r.content.size())));
      // Flipping one bit of the recorded checksum leaves the stream itself readable and of the
      // right length, so it is the CRC comparison that has to catch it.
      if (r.name == corrupt) f.crc32 ^= 1;
      table_.push_back(f);
    }
    // The set is created after the loop because it keeps a span over table_, which could move
    // while rows are still being added.
    files_.emplace(table_);
    return *files_;
  }

  // `name` must be one of the rows; the search result is used without a test for the end.
  const std::string& Content(std::string_view name) const {
    return std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.name == name; })->content;
  }

 private:
  std::vector<Row> rows_;
  std::deque<std::string> packed_;  // stable addresses for the table
  std::vector<EmbeddedFile> table_;
  std::optional<StaticFiles> files_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends each target through serve() without an Accept-Encoding value. "/vendor\xlsx.full.min.js"
// loses its leading slash and has the backslash turned round, which gives the stored name.
// "/index.html/" is no alias and keeps its trailing slash, so it finds nothing, and "/%61pp.js"
// fails because escapes are not decoded.
TEST_F(FakeWeb, RequestPathsServeTheRightFileWithItsHeaders) {
  struct Case {
    const char* uri;
    const char* file;  // nullptr: 404
    const char* type;
    const char* cache;
  };
  const Case cases[] = {
      // Aliases of the two pages.
      {"/", "index.html", "text/html", "no-cache"},
      {"/index.html", "index.html", "text/html", "no-cache"},
      {"/mobile", "mobile.html", "text/html", "no-cache"},
      {"/mobile/", "mobile.html", "text/html", "no-cache"},
      {"/scanner", "mobile.html", "text/html", "no-cache"},
      {"/scanner-only", "mobile.html", "text/html", "no-cache"},
      // Names as they stand, with extra leading slashes and backslashes.
      {"/app.js", "app.js", "text/javascript", "public, max-age=300"},
      {"//app.js", "app.js", "text/javascript", "public, max-age=300"},
      {"/vendor\\xlsx.full.min.js", "vendor/xlsx.full.min.js", "text/javascript", "public, max-age=300"},
      {"/vendor/xlsx.full.min.js", "vendor/xlsx.full.min.js", "text/javascript", "public, max-age=300"},
      {"/sw.js", "sw.js", "text/javascript", "no-cache"},
      {"/style.css", "style.css", "text/css", "public, max-age=300"},
      {"/icon-192.png", "icon-192.png", "image/png", "public, max-age=300"},
      {"/manifest.webmanifest", "manifest.webmanifest", "application/manifest+json", "no-cache"},
      {"/vendor/zxing_reader.wasm", "vendor/zxing_reader.wasm", "application/wasm", "public, max-age=300"},
      {"/vendor/fonts/cairo-1.woff2", "vendor/fonts/cairo-1.woff2", "font/woff2", "public, max-age=300"},
      // The query is not part of the path; an absolute-form target is reduced to its path.
      {"/app.js?v=3", "app.js", "text/javascript", "public, max-age=300"},
      {"/?from=host", "index.html", "text/html", "no-cache"},
      {"http://192.168.1.20:8000/app.js", "app.js", "text/javascript", "public, max-age=300"},
      // Not in the table: other case, other name, trailing slash, no decoding, escapes.
      {"/App.js", nullptr, nullptr, nullptr},
      {"/mobile.htm", nullptr, nullptr, nullptr},
      {"/index.html/", nullptr, nullptr, nullptr},
      {"/scanner/", nullptr, nullptr, nullptr},
      {"/%61pp.js", nullptr, nullptr, nullptr},
      {"/../app.js", nullptr, nullptr, nullptr},
      {"/vendor/", nullptr, nullptr, nullptr},
      {"/vendor", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
      {"/zzz.js", nullptr, nullptr, nullptr},
  };
  const StaticFiles& files = Files();
  for (const Case& c : cases) {
    // Adds the target to any failure message below, since all cases share the same assertions.
    SCOPED_TRACE(c.uri);
    const StaticAnswer a = files.serve(c.uri);
    EXPECT_FALSE(a.gzip_encoded);
    if (c.file == nullptr) {
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.body, "not found");
      // Comparing the whole list also fixes the order of the headers and shows that a 404 carries
      // no Cache-Control.
      EXPECT_EQ(a.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"}}));
      continue;
    }
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, Content(c.file));
    EXPECT_EQ(a.headers, (Headers{{"Content-Type", c.type}, {"Cache-Control", c.cache}}));
  }
}

// The first call inflates the file and the second uses the kept bytes; both must give the full
// content, so copying an answer out must not empty the stored string.
TEST_F(FakeWeb, RepeatedRequestsServeTheSameBytes) {
  const StaticFiles& files = Files();
  const StaticAnswer first = files.serve("/app.js");
  const StaticAnswer second = files.serve("/app.js");
  EXPECT_EQ(first.body, Content("app.js"));
  EXPECT_EQ(second.body, first.body);
}

// Takes the plain answer as the reference and checks that the gzip answer decodes to the same
// bytes with the same type and cache rule. The header offers gzip in second place with a quality
// of 0.8, so acceptance must not depend on its position or on full quality.
TEST_F(FakeWeb, GzipClientsGetTheStoredStreamFramedAsGzip) {
  const StaticFiles& files = Files();
  for (const char* uri : {"/vendor/xlsx.full.min.js", "/app.js", "/index.html", "/vendor/fonts/cairo-1.woff2"}) {
    SCOPED_TRACE(uri);
    const StaticAnswer plain = files.serve(uri);
    const StaticAnswer a = files.serve(uri, "deflate, gzip;q=0.8, br");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.gzip_encoded);
    // Looked up in lower case here and in mixed case on the next line, so the case-insensitive
    // match is covered as well. The ASSERT guards the dereference that follows.
    ASSERT_NE(a.header("content-encoding"), nullptr);
    EXPECT_EQ(*a.header("Content-Encoding"), "gzip");
    ASSERT_NE(a.header("Vary"), nullptr);
    EXPECT_EQ(*a.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(*a.header("Content-Type"), *plain.header("Content-Type"));
    EXPECT_EQ(*a.header("Cache-Control"), *plain.header("Cache-Control"));
    // zlib compares the trailer's CRC-32 and length with what it decoded, so this covers the frame
    // around the data and not just the data.
    const auto decoded = gunzip(a.body);
    ASSERT_TRUE(decoded.has_value()) << "zlib refused the gzip frame";
    EXPECT_EQ(*decoded, plain.body);
  }
}

TEST_F(FakeWeb, ClientsWithoutGzipGetThePlainBytes) {
  const StaticFiles& files = Files();
  // Deflate alone is not offered: the route layer compresses with gzip only.
  for (const char* enc : {"", "deflate", "identity", "gzip;q=0", "br, *;q=0"}) {
    SCOPED_TRACE(enc);
    const StaticAnswer a = files.serve("/app.js", enc);
    EXPECT_FALSE(a.gzip_encoded);
    EXPECT_EQ(a.body, Content("app.js"));
    EXPECT_EQ(a.header("Content-Encoding"), nullptr);
    ASSERT_NE(a.header("Vary"), nullptr);  // a cache must still tell the two forms apart
  }
}

// Three different reasons not to compress. The PNG has 308 bytes, more than the font that is
// compressed above, so its type rules it out; "tiny.js" has the type of "app.js" but 3 bytes; the
// last name is not in the set and gives a 404.
TEST_F(FakeWeb, AnswersThatDoNotQualifyAreNeverCompressed) {
  const StaticFiles& files = Files();
  for (const char* uri : {"/icon-192.png", "/tiny.js", "/nothing-here.js"}) {
    SCOPED_TRACE(uri);
    const StaticAnswer gz = files.serve(uri, "gzip");
    const StaticAnswer plain = files.serve(uri);
    EXPECT_FALSE(gz.gzip_encoded);
    EXPECT_EQ(gz.status, plain.status);
    EXPECT_EQ(gz.body, plain.body);
    EXPECT_EQ(gz.headers, plain.headers);  // no Vary, no Content-Encoding
  }
}

// The gzip answer is built from stored data without inflating it, so it gives 500 only because
// in_place() checks the content first. The last line shows that one bad file leaves the others
// served.
TEST_F(FakeWeb, CorruptStoredDataAnswers500RatherThanWrongBytes) {
  const StaticFiles& files = Files("app.js");
  EXPECT_EQ(files.serve("/app.js").status, 500);
  EXPECT_EQ(files.serve("/app.js", "gzip").status, 500);
  EXPECT_EQ(files.serve("/style.css").status, 200);
}

TEST(StaticMediaType, FollowsTheExtensionOfTheLastComponent) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"app.js", "text/javascript"},
      {"vendor/pdf.worker.min.js", "text/javascript"},
      {"print-review.html", "text/html"},
      {"vendor/fonts/cairo.css", "text/css"},
      {"icon-512.png", "image/png"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"vendor/zxing_reader.wasm", "application/wasm"},
      {"vendor/fonts/cairo-3.woff2", "font/woff2"},
      {"logo.svg", "image/svg+xml"},
      {"APP.JS", "text/javascript"},           // extensions compare without case
      {"README", "application/octet-stream"},  // no extension
      {"vendor/.hidden", "application/octet-stream"},  // a leading dot is not an extension
      {"dir.v2/file", "application/octet-stream"},     // a dot in a folder name does not count
      {"file.", "application/octet-stream"},
      {"data.bin", "application/octet-stream"},  // unknown extension
      {"", "application/octet-stream"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a failure, and the name is printed to tell
  // the cases apart.
  for (const Case& c : cases) EXPECT_EQ(static_media_type(c.name), c.type) << c.name;
}

// Pins the edges of the name test: the suffix rules apply in any folder, "sw.js" matches as a
// whole name, and "sw.js.map" does not count as the service worker.
TEST(StaticCacheControl, PagesManifestAndServiceWorkerAreNeverCachedStale) {
  struct Case {
    const char* name;
    const char* cache;
  };
  const Case cases[] = {
      {"index.html", "no-cache"},           {"vendor/page.html", "no-cache"},
      {"manifest.webmanifest", "no-cache"}, {"sw.js", "no-cache"},
      {"vendor/sw.js", "public, max-age=300"},  // only the top-level service worker
      {"sw.js.map", "public, max-age=300"},  {"app.js", "public, max-age=300"},
      {"style.css", "public, max-age=300"},  {"icon-192.png", "public, max-age=300"},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cache_control(c.name), c.cache) << c.name;
}

// Tests the header reader on its own, apart from any file. A quality above 0 is enough, even
// 0.001, while "0" and "0.000" both refuse. An entry for gzip decides over "*", so "gzip;q=0, *"
// is a refusal although the wildcard would accept.
TEST(AcceptsGzip, ReadsCodingsAndQualities) {
  struct Case {
    const char* header;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"GZip", true},
      {"x-gzip", true},
      {"br;q=1.0, gzip;q=0.5", true},
      {"gzip;q=0.001", true},
      {"gzip ; q=1", true},
      {"*", true},
      {"", false},
      {"deflate", false},
      {"identity", false},
      {"gzipx", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // naming gzip overrides the wildcard
      {"gzip;q=abc", false},   // an unreadable quality is not an acceptance
  };
  for (const Case& c : cases) EXPECT_EQ(http::accepts_gzip(c.header), c.gzip) << c.header;
}


TEST(CaCertHandler, ServesThePemAsADownload) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const StaticAnswer a = ca_cert_handler(pem);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, pem);
  EXPECT_EQ(a.headers, (Headers{{"Content-Type", "application/x-x509-ca-cert"},
                                {"Content-Disposition", "attachment; filename=\"KESTOV-Local-CA.crt\""}}));
}

// The empty text stands for a certificate that is not ready. The reply must not be stored by a
// cache, or a phone could go on seeing it after the certificate exists.
TEST(CaCertHandler, NoCertificateYetIs503NotAnEmptyFile) {
  const StaticAnswer a = ca_cert_handler("");
  EXPECT_EQ(a.status, 503);
  ASSERT_NE(a.header("Content-Type"), nullptr);
  EXPECT_EQ(*a.header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_NE(a.header("Cache-Control"), nullptr);
  EXPECT_EQ(*a.header("Cache-Control"), "no-store");
  // No attachment name may be present, since that would make the browser save the JSON message
  // under the certificate's file name.
  EXPECT_EQ(a.header("Content-Disposition"), nullptr);
  // Parsing the body proves that it is valid JSON, and the two fields are then read by name. The
  // message is checked for being there, not for its wording.
  const Json body = Json::parse(a.body);
  EXPECT_EQ(body["success"], false);
  EXPECT_FALSE(body["message"].get<std::string>().empty());
}

// ---- The table compiled into this program --------------------------------

TEST(EmbeddedFiles, TableIsSortedAndEveryEntryInflatesToItsSourceFile) {
  const auto table = embedded_files();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const EmbeddedFile& f = table[i];
    SCOPED_TRACE(std::string(f.name));
    if (i > 0) {
      // Strictly less, so the check covers unique names as well as the order that the binary
      // search in find() needs.
      EXPECT_LT(table[i - 1].name, f.name);
    }
    // served_name() strips leading slashes and turns backslashes round, so an entry with either in
    // its name could not be reached by any request.
    EXPECT_FALSE(f.name.starts_with("/"));
    EXPECT_EQ(f.name.find('\\'), std::string_view::npos);
    // The libraries and the joined main-page script come from the build's folder.
    const bool built = fs::exists(fs::path(KESTOV_VENDOR_ROOT) / std::string(f.name));
    // A file present in the build's folder is taken from there, even if the web folder has one of
    // the same name; otherwise the web folder is the source.
    const fs::path root = built ? KESTOV_VENDOR_ROOT : KESTOV_WEB_DIR;
    const std::string source = read_file(root / std::string(f.name));
    const std::string* served = embedded_static_files().content(f);
    // An ASSERT because the pointer is dereferenced next. It is null when the data does not match
    // its recorded length or CRC-32.
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(*served, source);
    // The recorded digest is compared with one computed from the file on disk, which ties the
    // entry to its source independently of the CRC-32 used when inflating.
    EXPECT_EQ(f.sha256, sha256(source));
    EXPECT_GT(f.modified_ns, 0);
  }
}

// Goes through the free functions that use the program's own set, and compares the answers with
// the files in the web folder, so a table left over from an older build would show up here.
TEST(EmbeddedFiles, HostDashboardAndPagesAreServed) {
  const StaticAnswer host = static_file_handler("/host.html");
  EXPECT_EQ(host.status, 200);
  EXPECT_EQ(host.body, read_file(fs::path(KESTOV_WEB_DIR) / "host.html"));
  EXPECT_NE(host.body.find("dir=\"rtl\""), std::string::npos);
  EXPECT_EQ(*host.header("Content-Type"), "text/html");
  EXPECT_EQ(*host.header("Cache-Control"), "no-cache");

  EXPECT_EQ(static_file_handler("/").body, read_file(fs::path(KESTOV_WEB_DIR) / "index.html"));
  EXPECT_EQ(static_file_handler("/mobile").body, read_file(fs::path(KESTOV_WEB_DIR) / "mobile.html"));
  // The name differs from the one above in a single capital letter, and names are matched with
  // regard to case.
  EXPECT_EQ(static_file_handler("/Host.html").status, 404);

  const StaticAnswer gz = static_file_handler("/host.html", "gzip");
  ASSERT_TRUE(gz.gzip_encoded);
  // Unpacking must give the plain answer's bytes, which were compared with the source file above.
  EXPECT_EQ(gunzip(gz.body), host.body);
}

// The browser libraries reach the program from npm at build time, each under
// the name the pages load it by, and never point the phones at the internet.
TEST(EmbeddedFiles, BrowserLibrariesAreServedUnderTheirNames) {
  // One expected file: the path a page asks for, the type it must get and how its bytes begin.
  // `starts` is a string_view so that the wasm mark, which opens with a NUL byte, can be given
  // with its length of 4.
  struct Library {
    const char* path;
    const char* type;
    std::string_view starts;  // the first bytes of the file
  };
  const Library libraries[] = {
      {"/vendor/barcode-polyfill.min.js", "text/javascript", ""},
      {"/vendor/exceljs.min.js", "text/javascript", ""},
      {"/vendor/fonts/cairo-1.woff2", "font/woff2", "wOF2"},
      {"/vendor/fonts/cairo-2.woff2", "font/woff2", "wOF2"},
      {"/vendor/fonts/cairo-3.woff2", "font/woff2", "wOF2"},
      {"/vendor/fonts/cairo.css", "text/css", "@font-face"},
      {"/vendor/html5-qrcode.min.js", "text/javascript", ""},
      {"/vendor/pdf.min.js", "text/javascript", ""},
      {"/vendor/pdf.worker.min.js", "text/javascript", ""},
      {"/vendor/qrcode.js", "text/javascript", ""},
      {"/vendor/tailwind.js", "text/javascript", ""},
      {"/vendor/xlsx.full.min.js", "text/javascript", ""},
      {"/vendor/zxing_reader.wasm", "application/wasm", std::string_view("\0asm", 4)},
  };
  for (const Library& lib : libraries) {
    SCOPED_TRACE(lib.path);
    const StaticAnswer a = static_file_handler(lib.path);
    // Stops at the first library that is not found, because the header lookup below would give a
    // null pointer for a missing Content-Type.
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(*a.header("Content-Type"), lib.type);
    // A short placeholder in place of the library would pass the status and type checks, so a
    // minimum size is asked for too.
    EXPECT_GT(a.body.size(), 1000u);
    EXPECT_TRUE(a.body.starts_with(lib.starts));
    // A source map reference would have the browser's developer tools ask for a further file.
    EXPECT_EQ(a.body.find("sourceMappingURL"), std::string::npos);
  }
  // The polyfill must contain the path under which this server offers the wasm file, which the
  // table above shows to be served.
  const std::string polyfill = static_file_handler("/vendor/barcode-polyfill.min.js").body;
  EXPECT_NE(polyfill.find("/vendor/zxing_reader.wasm"), std::string::npos);
  // The style sheet names its fonts relative to itself, so "./cairo-1.woff2" resolves to
  // "/vendor/fonts/cairo-1.woff2", one of the paths checked above.
  for (const char* css_font : {"./cairo-1.woff2", "./cairo-2.woff2", "./cairo-3.woff2"}) {
    EXPECT_NE(static_file_handler("/vendor/fonts/cairo.css").body.find(css_font), std::string::npos);
  }
}

// The build tool picks the served files and leaves out what is not served.
TEST(EmbedGen, LeavesOutPackagesHiddenFilesAndTests) {
  // The process id keeps test programs that run at the same time out of each other's folders.
  // Anything left under this name by an earlier run is removed first, since extra files would end
  // up in the table.
  const fs::path dir = fs::temp_directory_path() / ("kestov-embed-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Includes names in subfolders and one outside ASCII, which exercises the escaped form of a name
  // in the generated source.
  const std::vector<std::string> kept = {"app.js", "index.html", "vendor/fonts/cairo.css", "vendor/qrcode.js",
                                         "صفحة.html"};
  // Covers package files, hidden files and folders, test folders, and test files recognised by
  // name. "vendor/qrcode.test.js" lies beside the kept "vendor/qrcode.js", so the tool has to
  // judge the file and not its folder.
  const std::vector<std::string> dropped = {
      "package.json",      "package-lock.json",   "node_modules/x/index.js", ".eslintrc.json",
      ".cache/a.js",       "tests/app.test.js",   "test/helper.js",          "__tests__/x.js",
      "offline.test.js",   "vendor/qrcode.test.js"};
  for (const auto& list : {kept, dropped}) {
    for (const std::string& name : list) {
      fs::create_directories((dir / "web" / name).parent_path());
      // The stream is a temporary that closes at the end of the statement, so the content is in
      // the file before the tool runs.
      std::ofstream(dir / "web" / name) << "content of " << name << "\n";
    }
  }
  const fs::path out = dir / "out.cpp";
  const std::string cmd = std::string(KESTOV_EMBED_GEN) + " " + (dir / "web").string() + " " + out.string();
  // The output is of no use after a failed run, so the test stops here unless the command returns
  // 0.
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // Each table row starts with std::string_view("<name>", <length>); the name
  // is plain or three-digit octal escapes.
  const std::string text = read_file(out);
  const std::string open = "std::string_view(\"";
  std::vector<std::string> names;
  // Walks from one table row to the next. `at` is moved past the opening quote and then through
  // the name, so the next search begins behind the row just read.
  for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    std::string name;
    while (at < text.size() && text[at] != '"') {
      if (text[at] == '\\') {
        // Three octal digits stand for one byte: "\330" becomes 216, or 0xD8, the first of the two
        // UTF-8 bytes of an Arabic letter. The position then moves by 4, for the backslash and its
        // digits.
        name += static_cast<char>(std::stoi(text.substr(at + 1, 3), nullptr, 8));
        at += 4;
      } else {
        name += text[at++];
      }
    }
    // After the closing quote comes the declared length, which must count the decoded bytes and
    // not the characters of the escapes. For "app.js" the four characters compared are a quote, a
    // comma, a space and 6.
    EXPECT_EQ(text.substr(at, 3 + std::to_string(name.size()).size()), "\", " + std::to_string(name.size()));
    names.push_back(name);
  }
  std::vector<std::string> expected = kept;
  // Strings compare by unsigned byte value, so the Arabic name comes last. The comparison below
  // therefore checks the tool's order along with its choice of files.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  fs::remove_all(dir);
}

// A file unpacked from an archive keeps the archive's modification time and
// is born when unpacked: its creation stamp is the older modification time.
TEST(EmbedGen, ACreationStampIsNeverAfterTheModificationStamp) {
  const fs::path dir = fs::temp_directory_path() / ("kestov-stamps-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "web");
  const fs::path file = dir / "web" / "old.html";
  // Written and closed before the time is set, because writing would move the modification time to
  // the present.
  std::ofstream(file) << "unpacked\n";
  // The last digit adds 6 nanoseconds to a whole second, so a tool that kept only seconds, or
  // rounded to microseconds, would fail the comparison.
  const std::int64_t archived_ns = 1'577'934'245'000'000'006;  // 2020-01-02, long before this run
  // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the
  // modification time, split into 1577934245 seconds and 6 nanoseconds. The file's creation time
  // stays at the moment of this run, which makes it later than the modification time.
  const struct timespec times[2] = {{UTIME_OMIT, UTIME_OMIT}, {archived_ns / 1'000'000'000, archived_ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  const fs::path out = dir / "out.cpp";
  const std::string cmd = std::string(KESTOV_EMBED_GEN) + " " + (dir / "web").string() + " " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The row ends with "<created>LL, <modified>LL}".
  const std::string text = read_file(out);
  // The folder holds one file, so the last row end found in the text belongs to that file.
  const auto modified_end = text.rfind("LL}");
  ASSERT_NE(modified_end, std::string::npos);
  // Searching backwards from the row's end finds the separator between the two stamps. The first
  // stamp then begins after the nearest space or line break before it.
  const auto created_end = text.rfind("LL, ", modified_end);
  const auto created_start = text.find_last_of(" \n", created_end - 1) + 1;
  // The 4 skips the separator "LL, ". In a row ending "5LL, 7LL}" this leaves "7" here and "5" on
  // the next line.
  EXPECT_EQ(text.substr(created_end + 4, modified_end - created_end - 4), std::to_string(archived_ns));
  // The creation stamp must equal the archived time as well: the file's real creation time is
  // later and has to be replaced by the older modification time.
  EXPECT_EQ(text.substr(created_start, created_end - created_start), std::to_string(archived_ns));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestov
