/*
 * Pins down how a raw HTTP request turns into an ApiRequest: query decoding, the two body readers,
 * header filtering and the loopback check. The body tests are tables in which an empty `want`
 * means refusal; that cannot be confused with an accepted body, which dumps to at least "{}".
 * Bodies refused by the scalar reader are also given to the whole reader, and both must refuse
 * with the same error text.
 */
#include "server/api/request_parse.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

TEST(RequestParse, QueryIsFormDecodedAndLaterPairsWin) {
  // The second `q` replaces the first, and %D8%A8 holds the two UTF-8 bytes of one Arabic letter.
  // A name without "=" gets an empty value, a value without a name is kept under the empty name,
  // and an invalid escape stays as written.
  auto q = parse_query("q=a+b&q=c%20d&x=%D8%A8&flag&=v&bad=%zz&empty=");
  EXPECT_EQ(q.at("q"), "c d");
  EXPECT_EQ(q.at("x"), "ب");
  EXPECT_EQ(q.at("flag"), "");
  EXPECT_EQ(q.at(""), "v");
  EXPECT_EQ(q.at("bad"), "%zz");
  EXPECT_EQ(q.at("empty"), "");
  EXPECT_TRUE(parse_query("").empty());
  // A lone 0xFF byte is not UTF-8, so it is replaced by U+FFFD, whose encoding is the three bytes
  // EF BF BD.
  EXPECT_EQ(parse_query("a=%FF").at("a"), "\xEF\xBF\xBD");
}

// A body that is not one JSON object is refused, never run as an empty one.
TEST(RequestParse, BodyIsAnObjectOrRefused) {
  struct Case { std::string body; std::string want; };  // want "" = refused
  // The outer object counts as a level: 127 arrays inside it reach exactly 128, the limit, while
  // 128 arrays make 129 and are refused.
  std::string deep_ok = std::string(127, '[');
  std::string deep_ok_obj = "{\"a\":" + deep_ok + std::string(127, ']') + "}";
  std::string too_deep = "{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}";
  const Case cases[] = {
      {"", "{}"},
      {" \r\n\t", "{}"},                  // blanks only: no body
      {"{\"a\":1} \r\n\t", R"({"a":1})"},  // blanks after the object
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
      {"{\"s\":\"[[[[\"}", R"({"s":"[[[["})"},
      {"[1,2]", ""},
      {"\"text\"", ""},
      {"null", ""},
      {"{\"a\":1} x", ""},
      {"{\"a\":\"\xFF\"}", ""},             // not UTF-8
      {R"({"qty":1e400})", ""},            // a number that does not fit
      {"not json", ""},
      {too_deep, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_body_object(c.body);
    EXPECT_EQ(parsed ? parsed->dump() : std::string(), c.want) << c.body.substr(0, 40);
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
  EXPECT_TRUE(parse_body_object(deep_ok_obj)->contains("a"));
}

// The picture route's reader keeps the top object's plain members and
// refuses what the whole parse refuses, without building what it skips.
TEST(RequestParse, BodyScalarsKeepThePlainMembersAndRefuseLikeTheWholeParse) {
  struct Case { std::string body; std::string want; };  // want "" = refused
  // Arrays that are skipped still count towards the depth: here 129 of them plus the object exceed
  // the limit, while `deep_ok` stops at exactly 128 and loses only its member "a".
  const std::string too_deep = "{\"a\":" + std::string(129, '[') + std::string(129, ']') + "}";
  const std::string deep_ok = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + ",\"b\":1}";
  const Case cases[] = {
      {"", "{}"},
      {R"({"text":"","image":"data:image/png;base64,AAAA","match":false,"n":null,"q":-2,"u":3,"f":0.5})",
       R"({"text":"","image":"data:image/png;base64,AAAA","match":false,"n":null,"q":-2,"u":3,"f":0.5})"},
      {R"({"items":[{"image":"x"}],"o":{"text":"y"},"text":"z"})", R"({"text":"z"})"},  // nothing from inside
      {R"({"a":1,"a":2})", R"({"a":2})"},  // the last of a repeated key, as the whole parse
      {deep_ok, R"({"b":1})"},
      {"[[],[],[]]", ""},
      {"\"text\"", ""},
      {"7", ""},
      {"{\"a\":1} x", ""},
      {"{\"a\":[1,}", ""},
      {"{\"a\":\"\xFF\"}", ""},
      {R"({"qty":1e400})", ""},
      {too_deep, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_body_scalars(c.body);
    EXPECT_EQ(parsed ? parsed->dump() : std::string(), c.want) << c.body.substr(0, 40);
    if (!parsed) {
      auto whole = parse_body_object(c.body);
      ASSERT_FALSE(whole.ok()) << c.body.substr(0, 40);
      EXPECT_EQ(parsed.error(), whole.error()) << c.body.substr(0, 40);
    }
  }
}

TEST(RequestParse, HeadersFollowTheByteRule) {
  EXPECT_EQ(clean_header_value(std::string_view("abc\tdef")), "abc\tdef");
  EXPECT_EQ(clean_header_value(std::string_view("")), "");
  EXPECT_FALSE(clean_header_value(std::string_view("a\x7f")).has_value());
  EXPECT_FALSE(clean_header_value(std::string_view("a\x01")).has_value());
  EXPECT_FALSE(clean_header_value(std::string_view("\xD8\xA8")).has_value());
  EXPECT_FALSE(clean_header_value(std::nullopt).has_value());
}

TEST(RequestParse, ApiRequestFromHttp) {
  http::Request req;
  req.method = "POST";
  req.path = "/api/stock/scan";
  req.query = "store_no=ST-002";
  req.peer_ip = "127.0.0.5";
  // The three headers show three outcomes: a long device id is cut to 64 characters, an empty
  // profile header stays present as an empty value, and a client id holding a control byte comes
  // out as empty text.
  req.headers = {{"x-device-id", std::string(100, 'd')}, {"X-Profile-Id", ""}, {"X-Client-Id", "tab\x01"}};
  ApiRequest api = api_request_from(req);
  EXPECT_TRUE(api.is_admin);
  EXPECT_EQ(api.device_id, std::string(64, 'd'));
  ASSERT_TRUE(api.profile_header.has_value());
  EXPECT_EQ(*api.profile_header, "");
  EXPECT_EQ(api.client_id, "");
  EXPECT_EQ(api.query.at("store_no"), "ST-002");
  for (const char* ip : {"192.168.1.10", "::ffff:127.0.0.1", "10.0.0.1"}) EXPECT_FALSE(is_loopback_peer(ip)) << ip;
  EXPECT_TRUE(is_loopback_peer("::1"));
}

}  // namespace
}  // namespace kestov
