/*
 * Pins down the exact status, headers and body text that json_response produces, including
 * out-of-range statuses and invalid UTF-8.
 */
#include "server/http/json_response.h"

#include <gtest/gtest.h>

namespace kestov::http {
namespace {

TEST(JsonResponse, StatusOutsideTheHttpRangeBecomes200) {
  struct Row {
    std::int64_t given;
    unsigned sent;
  };
  // Both edges of 100..999 are tried from each side. The last value is 2^32 + 400, which would
  // pass as 400 if it were narrowed before the check.
  const Row rows[] = {{0, 200}, {99, 200}, {100, 100}, {404, 404}, {999, 999}, {1000, 200}, {-404, 200}, {4294967696, 200}};
  for (const Row& row : rows) {
    EXPECT_EQ(json_response(row.given, Json::object()).status, row.sent) << row.given;
  }
}

TEST(JsonResponse, HeadersInOrderWithTheVersionOnlyWhenAsked) {
  std::vector<Header> base = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  EXPECT_EQ(json_response(200, Json::object(), false, 123).headers, base);

  auto with = base;
  with.emplace_back("X-Kestov-Ver", "1718000000123");
  EXPECT_EQ(json_response(200, Json::object(), true, 1718000000123).headers, with);
  // A negative version keeps its sign, and 0 is still sent: the flag decides whether the header
  // appears, not the value.
  EXPECT_EQ(json_response(200, Json::object(), true, -42).headers.back().second, "-42");
  EXPECT_EQ(json_response(200, Json::object(), true, 0).headers.back().second, "0");
}

TEST(JsonResponse, BodyIsCompactUtf8InStoredKeyOrder) {
  Json body = Json::object();
  // "success" goes in before "a", so sorting the keys would fail the test; the Arabic text must
  // come out unescaped.
  body["success"] = true;
  body["message"] = "تم الحفظ";
  body["a"] = Json::array({1, 2.5, nullptr});
  body["nested"] = {{"z", 1}, {"b", "x y"}};
  EXPECT_EQ(json_response(200, body).body,
            R"({"success":true,"message":"تم الحفظ","a":[1,2.5,null],"nested":{"z":1,"b":"x y"}})");
}

TEST(JsonResponse, InvalidUtf8IsReplacedRatherThanThrown) {
  // The literal is split because "\xff" followed directly by c would be read as one longer hex
  // escape.
  Json body = {{"name", std::string("ab\xff") + "c"}};
  EXPECT_EQ(json_response(200, body).body, "{\"name\":\"ab\xEF\xBF\xBD" "c\"}");
}

}  // namespace
}  // namespace kestov::http
