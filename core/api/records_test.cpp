/*
 * Checks how sync events are built and turned into JSON, and how loosely typed query and JSON
 * input is read with fallbacks. The expected JSON is compared as dumped text, so the order of the
 * keys is part of what these tests fix.
 */
#include "core/api/records.h"

#include <gtest/gtest.h>

#include "core/util/ids_clock.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

TEST(SyncEvents, ClientIdGoesIntoObjectPayloads) {
  std::vector<SyncEvent> events;
  push_sync_event("", events, "a", Json{{"k", 1}}, 1);
  // The payload's own client_id gives way to the caller's, so "old" becomes "c1"; the array in the
  // next call has no place for the key and stays as it is.
  push_sync_event("c1", events, "b", Json{{"client_id", "old"}, {"k", 2}}, 1);
  push_sync_event("c1", events, "c", Json::array({1}), 0);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload.dump(), R"({"k":1})");
  EXPECT_EQ(events[1].payload.dump(), R"({"client_id":"c1","k":2})");
  EXPECT_EQ(events[2].payload.dump(), "[1]");
  EXPECT_EQ(events[0].id.size(), 8u);
  EXPECT_NE(events[0].id, events[1].id);
}

TEST(SyncEvents, JsonFormAndClockBefore1970) {
  // Five seconds before 1970 must give timestamp 0, not -5. The event takes its time inside
  // push_sync_event, so the clock can be reset before the JSON is built.
  set_clock_for_testing([] { return std::chrono::system_clock::time_point(std::chrono::seconds(-5)); });
  std::vector<SyncEvent> events;
  push_sync_event("", events, "t", Json::object(), 7);
  reset_clock_for_testing();
  Json j = sync_event_to_json(events[0]);
  EXPECT_EQ(j["timestamp"], 0.0);
  events[0].ts = std::numeric_limits<double>::infinity();
  j = sync_event_to_json(events[0]);
  EXPECT_EQ(j.dump(), R"({"id":")" + events[0].id + R"(","type":"t","payload":{},"timestamp":null,"profile_id":7})");
}

TEST(SyncEvents, ClientIdIsCutByCharacters) {
  std::string arabic;
  for (int i = 0; i < 50; ++i) arabic += "ب";
  std::string cut = event_client_id(arabic);
  // The letter takes two bytes in UTF-8: 50 letters are 100 bytes, and the 40 characters kept are
  // 80.
  EXPECT_EQ(cut.size(), 80u);
}

TEST(Readers, QueryParameters) {
  QueryMap q{{"a", "0042"}, {"b", "9223372036854775807"}, {"c", "9223372036854775808"}, {"d", ""}, {"e", "+5"}, {"f", " 5"}};
  EXPECT_EQ(query_param_i64(q, "a", -1), 42);
  EXPECT_EQ(query_param_i64(q, "b", -1), INT64_MAX);
  // One past INT64_MAX, empty text, a plus sign, a leading blank and a missing key all give the
  // fallback, never a partial number.
  for (const char* k : {"c", "d", "e", "f", "missing"}) EXPECT_EQ(query_param_i64(q, k, -1), -1) << k;
  EXPECT_EQ(query_param(q, "missing"), "");
}

TEST(Readers, JsonFields) {
  EXPECT_EQ(json_field_text(Json{{"a", 5}}, "a"), "5");
  EXPECT_EQ(json_field_text(Json{{"a", {" x", "y "}}}, "a"), "x,y");
  Json obj{{"n", "1,234.5"}, {"bad", "abc"}};
  EXPECT_EQ(json_field_number(&obj, "n"), 1234.5);
  EXPECT_EQ(json_field_number(&obj, "bad"), 0);
  EXPECT_EQ(json_field_number(nullptr, "n"), 0);
  // First appearance decides the order; the empty text, the null and the second "b" drop out.
  auto texts = unique_nonempty_texts(Json::array({"b", "", "a", "b", nullptr}));
  EXPECT_EQ(texts, (std::vector<std::string>{"b", "a"}));
}

TEST(Readers, ConfirmationRefusal) {
  auto out = needs_confirm_response();
  auto& a = std::get<ApiAnswer>(out);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body.dump(), R"({"success":false,"needs_confirm":true,"message":"لحماية بياناتك: اكتب كلمة \"تأكيد\" لتأكيد هذه العملية."})");
}

}  // namespace
}  // namespace kestov
