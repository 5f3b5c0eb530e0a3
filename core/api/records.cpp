/*
 * Gives the call path its small shared steps: choosing a profile, reading query parameters and
 * building the confirmation refusal. Absent or malformed input falls back to a default, while a
 * database failure goes back to the caller. Only the profile choice runs SQL.
 */
#include "core/api/records.h"

#include <charconv>
#include <cmath>
#include <set>

#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {

Result<int64_t> resolve_profile_id(Db& db) {
  auto one = sql_query_one(db, "SELECT id FROM profiles WHERE id = ?", {int64_t{1}});
  if (!one) return std::move(one).take_error();
  if (one->has_value()) return int64_t{1};
  // MIN over an empty table still gives one row, with a null id, so the null check below is what
  // catches a table without profiles.
  auto min = sql_query_one(db, "SELECT MIN(id) AS id FROM profiles");
  if (!min) return std::move(min).take_error();
  if (!min->has_value()) return int64_t{1};
  const Json& id = field_or_null(**min, "id");
  if (id.is_null()) return int64_t{1};
  return f64_to_i64_saturating(value_as_f64(id));
}

ApiOutcome needs_confirm_response() {
  Json body = Json::object();
  body["success"] = false;
  body["needs_confirm"] = true;
  body["message"] = "لحماية بياناتك: اكتب كلمة \"تأكيد\" لتأكيد هذه العملية.";
  return failed(ErrorKind::InvalidArgument, std::move(body));
}

std::string query_param(const QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

int64_t query_param_i64(const QueryMap& query, std::string_view key, int64_t fallback) {
  auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return fallback;
  const std::string& s = it->second;
  // from_chars accepts a leading minus, so this loop is what turns "-5" into the fallback; "007"
  // passes and gives 7.
  for (char c : s)
    if (c < '0' || c > '9') return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A digit run beyond int64, such as 9223372036854775808, sets ec and gives the fallback, not a
  // clipped number.
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  return v;
}

std::string device_assigned_store(JsonRow row) { return value_as_string(field_or_null(row, "assigned_store")); }

}  // namespace kestov
