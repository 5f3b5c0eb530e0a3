/*
 * Checks gzip answers from the inside out: the header and content type tests by table, the
 * compressor by inflating what it made and comparing it with the text, and whole answers fetched
 * over HTTP from a router host. Answer makes the responses for both the in-place and the HTTP
 * tests. gunzip_member serves the tests of bodies deflated in pieces, where it matters that the
 * joined pieces form one member.
 */
#include "server/http/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "server/http/json_response.h"
#include "tests/support/router_host.h"

namespace kestov::http {
namespace {

using testing::Reply;

TEST(AcceptsGzip, ReadsTheCodingListWithItsWeights) {
  struct Row {
    const char* header;
    bool gzip;
  };
  // Weights are compared in thousandths: "gzip;q=0.001" reads as 1 and is accepted, "gzip;
  // q=0.000" as 0 and is refused. "gzip;q=1.5" is malformed, since a whole part of 1 allows only
  // zeros after the point, and so counts as 0. In " , gzip ," the empty entries are skipped.
  const Row rows[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"deflate, br", false},
      {"", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0, *", false},  // named refusal beats the wildcard
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0.001", true},
      {"gzip;q=abc", false},  // malformed weight
      {"gzip;q=1.5", false},
      {"gzip;level=9", true},  // other parameters are ignored
      {"gzipx", false},
      {" , gzip ,", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(accepts_gzip(row.header), row.gzip) << row.header;
  }
}

TEST(CompressibleType, LeavesOutBinaryImagesStreamsAndGrpc) {
  struct Row {
    std::optional<std::string_view> type;
    bool compress;
  };
  // "image/svg+xml" is tested before the "image/" prefix that would refuse it. Prefixes match
  // without regard to case, hence "Image/JPEG", and "application/grpc" also covers
  // "application/grpc+proto".
  const Row rows[] = {
      {"application/json; charset=utf-8", true},
      {"text/html", true},
      {"application/javascript", true},
      {std::nullopt, true},
      {"image/png", false},
      {"Image/JPEG", false},
      {"image/svg+xml", true},
      {"text/event-stream", false},
      {"application/grpc+proto", false},
      {"application/grpc", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(compressible_type(row.type), row.compress) << row.type.value_or("(none)");
  }
}

// One repeated letter compresses well and lets a test rebuild the expected body from its size
// alone.
Response Answer(std::size_t size, std::string type = "application/json") {
  Response res;
  res.headers.emplace_back("Content-Type", type);
  res.body = std::string(size, 'a');
  return res;
}

TEST(CompressResponse, QualifyingAnswersOnly) {
  struct Row {
    const char* what;
    Response res;
    std::optional<std::string_view> accept;
    bool compressed;
  };
  // An answer can be marked as encoded by the flag or by the header; each is set alone here,
  // because either must be enough to stop a second encoding.
  Response encoded = Answer(1000);
  encoded.encoded = true;
  Response labelled = Answer(1000);
  labelled.headers.emplace_back("Content-Encoding", "br");
  const Row rows[] = {
      {"32 bytes", Answer(MIN_COMPRESS_BYTES), "gzip", true},
      {"31 bytes", Answer(MIN_COMPRESS_BYTES - 1), "gzip", false},
      {"no Accept-Encoding", Answer(1000), std::nullopt, false},
      {"gzip refused", Answer(1000), "gzip;q=0", false},
      {"already encoded", encoded, "gzip", false},
      {"labelled encoding", labelled, "gzip", false},
      {"png", Answer(1000, "image/png"), "gzip", false},
      {"svg", Answer(1000, "image/svg+xml"), "gzip", true},
  };
  // Each row is copied because compress_response changes the response in place and the table is
  // const.
  for (Row row : rows) {
    // Taken before the call, which replaces the body when it compresses.
    std::string before = row.res.body;
    EXPECT_EQ(compress_response(row.res, row.accept), row.compressed) << row.what;
    if (row.compressed) {
      EXPECT_EQ(testing::gunzip(row.res.body), before) << row.what;
      EXPECT_EQ(row.res.header("Content-Encoding"), "gzip") << row.what;
      EXPECT_EQ(row.res.header("Vary"), "Accept-Encoding") << row.what;
    } else {
      EXPECT_EQ(row.res.body, before) << row.what;
    }
  }
}

TEST(CompressResponse, AddsToAVaryHeaderAlreadyThere) {
  Response res = Answer(100);
  res.headers.emplace_back("Vary", "Origin");
  // Must hold before the header checks mean anything: a refused answer would keep "Origin" alone.
  ASSERT_TRUE(compress_response(res, "gzip"));
  EXPECT_EQ(res.header("Vary"), "Origin, Accept-Encoding");
  // The existing header has to be extended; a second Vary beside it would leave the first one
  // found unchanged.
  EXPECT_EQ(std::count_if(res.headers.begin(), res.headers.end(), [](const Header& h) { return h.first == "Vary"; }), 1);
}

TEST(Gzip, LargeAndEmptyInputsRoundTrip) {
  std::string big;
  // The unsigned product wraps modulo 2^32, so each number has at most ten digits and the text at
  // most 3,000,000 bytes. That is above the 1 MiB limit for deflating in pieces but below
  // GZIP_PIECE_BYTES, so it makes exactly one piece.
  for (int i = 0; i < 300000; ++i) big += std::to_string(i * 2654435761u);  // > 1 MiB, not repetitive
  EXPECT_EQ(testing::gunzip(gzip(big)), big);
  // Past one piece of GZIP_PIECE_BYTES: compressed in pieces, one member still.
  std::string bigger;
  while (bigger.size() <= 2 * GZIP_PIECE_BYTES + 12345) bigger += big;
  // More than 8,400,953 bytes, so at least three pieces of up to 4 MiB are joined and their
  // checksums combined.
  EXPECT_EQ(testing::gunzip(gzip(bigger)), bigger);
  // An empty text takes the single-stream path, which must still write a complete member.
  EXPECT_EQ(testing::gunzip(gzip("")), "");
}

// The text of one gzip member, and whether the member took the whole input.
std::pair<std::string, bool> gunzip_member(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect the gzip wrapper, so it also checks the
  // trailer: a wrongly combined CRC-32 or length ends in an error instead of Z_STREAM_END.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Ends on Z_STREAM_END or on an error. Input cut short gives Z_BUF_ERROR once inflate can make
  // no progress, so the loop cannot run forever.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Input left over after the end of the stream would mean a second member or stray bytes behind
  // the first.
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return {out, whole};
}

TEST(GzipInPieces, IsOneMemberThatInflatesToTheText) {
  std::mt19937 rng(1);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "[" + std::to_string(rng() % 1000) + ",\"بنادول\",\"Panadol\"],";
  const std::size_t piece = 1000;
  // Sizes around the cuts: 0, 1, 999 and 1000 bytes give one piece, 1001 gives a second piece of
  // one byte, and 3500 gives four, the last of 500. Cuts count bytes, so they may split a two-byte
  // Arabic letter, which must not matter.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 3 * piece + 500, text.size()}) {
    std::string part = text.substr(0, size);
    auto [back, whole] = gunzip_member(gzip_in_pieces(part, piece));
    EXPECT_TRUE(whole) << size;
    EXPECT_EQ(back, part) << size;
  }
  // At most 31 bytes an entry makes at most 155,000 bytes, a single piece at the default piece
  // size. The bound shows that the fastest level still shrinks such text well.
  EXPECT_LT(gzip_in_pieces(text).size(), text.size() / 4);
}

// A large text of lines, cut where its lines begin, made again after each
// change: every gzip form is one whole member that inflates to the text of
// that moment, whichever pieces were deflated before. The changes keep a
// piece's size and ends where a kept piece could be mistaken for it.
TEST(GzipOfRecurringPieces, EachTextInflatesToItselfAfterEveryChange) {
  std::vector<std::string> lines;
  std::mt19937 rng(7);
  for (int i = 0; i < 18000; ++i) {
    lines.push_back("{\"id\":" + std::to_string(100000 + i) + ",\"name\":\"Panadol " + std::to_string(rng() % 500) +
                    " mg\",\"qty\":" + std::to_string(rng() % 90 + 10) + ",\"batch\":\"B" + std::to_string(rng()) + "\"}");
  }
  std::string tail = "],\"stats\":{\"counted\":1}}";
  // The text with a piece starting at every 600th line and at the tail.
  auto text_of = [&] {
    std::string text = "{\"items\":[";
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The comma goes in before the start is recorded, so it belongs to the piece before and each
      // cut falls on a line's first byte. With 18000 lines there are 32 pieces: the 10-byte
      // opening, 30 groups of lines and the tail.
      if (i > 0) text += ',';
      if (i % 600 == 0) starts.push_back(text.size());
      text += lines[i];
    }
    starts.push_back(text.size());
    text += tail;
    return std::pair{text, starts};
  };
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"none: every piece taken as it was kept", [] {}},
      {"a figure inside a line, the piece's size and ends kept", [&] { lines[4510][lines[4510].find("qty") + 5] ^= 1; }},
      {"the same figure back: the piece as it was before", [&] { lines[4510][lines[4510].find("qty") + 5] ^= 1; }},
      {"a line added in front, every cut after it moved by one line", [&] { lines.insert(lines.begin(), lines[17]); }},
      {"a line deleted", [&] { lines.erase(lines.begin() + 2000); }},
      {"two lines far apart swapped", [&] { std::swap(lines[10], lines[16000]); }},
      {"the totals after the lines", [&] { tail = "],\"stats\":{\"counted\":2}}"; }},
      {"the last line emptied of its text", [&] { lines.back().clear(); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply();
    auto [text, starts] = text_of();
    // At 1 MiB or less gzip ignores the starts, and the rounds would say nothing about kept
    // pieces.
    ASSERT_GT(text.size(), std::size_t{1} << 20);  // deflated in pieces
    // The kept pieces outlive the call, so each round can meet pieces stored by earlier ones.
    const std::string zipped = gzip(text, starts);
    auto [back, whole] = gunzip_member(zipped);
    EXPECT_TRUE(whole);
    EXPECT_EQ(back, text);
    EXPECT_LT(zipped.size(), text.size() / 2);
  }
  // Starts out of order or past the end are passed over.
  auto [text, starts] = text_of();
  // Of the four added starts only the first 40 is used: the one past the end is dropped, and the
  // second 40 and the 3 do not advance. The text's own first start, 10, then falls behind 40 and
  // is dropped too, so the first piece is 40 bytes long.
  starts.insert(starts.begin(), {text.size() + 5, 40, 40, 3});
  auto [back, whole] = gunzip_member(gzip(text, starts));
  EXPECT_TRUE(whole);
  EXPECT_EQ(back, text);
}

// Over the wire: what a browser gets.
class CompressedAnswers : public ::testing::Test {
 protected:
  CompressedAnswers() {
    router_->add("/big.json", [this](Request&&, Respond respond) { respond(Answer(big_.size(), "application/json")); });
    router_->add("/small", [](Request&&, Respond respond) { respond(Answer(20, "application/json")); });
    router_->add("/photo.png", [](Request&&, Respond respond) { respond(Answer(5000, "image/png")); });
    router_->add("/icon.svg", [](Request&&, Respond respond) { respond(Answer(5000, "image/svg+xml")); });
    // The host is made only once the fixture's routes are in the router.
    host_.emplace(router_);
  }
  Reply Get(std::string target, std::vector<Header> headers) {
    return testing::fetch(host_->http_port(), {.target = std::move(target), .headers = std::move(headers)});
  }

  std::string big_ = std::string(200 * 1024, 'a');
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  // Declared last and so destroyed first: the /big.json handler reads big_ through `this`, which
  // must outlive the host.
  std::optional<testing::RouterHost> host_;
};

TEST_F(CompressedAnswers, GzipOnlyWhenAcceptedAndWorthIt) {
  struct Row {
    const char* target;
    const char* accept;  // nullptr: no header
    bool gzip;
    std::size_t size;
  };
  // "/small" is refused for its 20 bytes, below MIN_COMPRESS_BYTES, and "/photo.png" for its type
  // although it would shrink well. The size column is the length before compression.
  const Row rows[] = {
      {"/big.json", "gzip, deflate, br", true, 200 * 1024},
      {"/big.json", nullptr, false, 200 * 1024},
      {"/big.json", "br", false, 200 * 1024},
      {"/small", "gzip", false, 20},
      {"/photo.png", "gzip", false, 5000},
      {"/icon.svg", "gzip", true, 5000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.target) + " " + (row.accept ? row.accept : "(none)"));
    std::vector<Header> headers;
    if (row.accept) headers.emplace_back("Accept-Encoding", row.accept);
    Reply reply = Get(row.target, headers);
    ASSERT_EQ(reply.status, 200u);
    // The length has to count the bytes sent, so for a gzip answer it is the compressed length,
    // not row.size.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    if (row.gzip) {
      EXPECT_EQ(reply.header("Content-Encoding"), "gzip");
      EXPECT_EQ(reply.header("Vary"), "Accept-Encoding");
      EXPECT_LT(reply.body.size(), row.size);
      EXPECT_EQ(testing::gunzip(reply.body), std::string(row.size, 'a'));
    } else {
      EXPECT_FALSE(reply.header("Content-Encoding").has_value());
      EXPECT_EQ(reply.body, std::string(row.size, 'a'));
    }
  }
}

// A text shared by several answers goes out whole each time, compressed or
// not as each request asks, and is compressed once for all of them. A text
// that only its answer holds is kept by the connection until it is sent.
TEST_F(CompressedAnswers, ASharedTextIsSentWholeAndCompressedOnce) {
  std::string text = "[";
  for (int i = 0; i < 40000; ++i) text += (i ? "," : "") + std::to_string(i * 2654435761u);  // not repetitive
  text += "]";
  const auto shared = std::make_shared<const SharedText>(text);
  // Hands out the same SharedText for each request, while /alone.json makes a new one each time,
  // so no gzip form can carry over there from one request to the next.
  router_->add("/shared.json", [&](Request&&, Respond respond) { respond(json_text_response(200, shared)); });
  router_->add("/alone.json", [&](Request&&, Respond respond) {
    respond(json_text_response(200, std::make_shared<const SharedText>(text)));
  });
  std::vector<std::string> sent_compressed;
  for (const char* target : {"/shared.json", "/alone.json"}) {
    // The plain request between two gzip ones checks that a kept gzip form does not replace the
    // text for clients that did not ask for it.
    for (bool gzip : {true, false, true}) {
      SCOPED_TRACE(std::string(target) + (gzip ? " gzip" : " plain"));
      std::vector<Header> headers;
      if (gzip) headers.emplace_back("Accept-Encoding", "gzip");
      Reply reply = Get(target, headers);
      ASSERT_EQ(reply.status, 200u);
      EXPECT_EQ(reply.header("Content-Encoding").has_value(), gzip);
      EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(gzip ? testing::gunzip(reply.body) : reply.body, text);
      if (gzip && std::string(target) == "/shared.json") sent_compressed.push_back(reply.body);
    }
  }
  // What was sent is the form kept with the text, made by the first answer.
  const std::string_view kept = shared->encoded([](std::string_view) -> std::string {
    // Runs only if no gzip form is kept with the text. Equal bytes below would not prove that by
    // themselves, since compressing the same text again gives the same result.
    ADD_FAILURE() << "compressed again";
    return {};
  });
  // Guards the indexing below: one entry for each of the two gzip requests to /shared.json.
  ASSERT_EQ(sent_compressed.size(), 2u);
  EXPECT_EQ(sent_compressed[0], kept);
  EXPECT_EQ(sent_compressed[1], kept);
}

}  // namespace
}  // namespace kestov::http
