#include "core/api/read_routes.h"

#include <algorithm>
#include <cmath>

#include "core/util/failure.h"
#include "core/db/database.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/rows.h"

namespace kestov {
namespace {

constexpr const char* COUNT_STORES = "SELECT COUNT(*) FROM stock_stores";
constexpr const char* COUNT_PRODUCTS = "SELECT COUNT(*) FROM products";

constexpr const char* PROFILES =
    "SELECT pr.id, pr.name, pr.created_at,\n"
    "                    (SELECT COUNT(*) FROM stock_stores s WHERE s.profile_id = pr.id) AS stores_count,\n"
    "                    (SELECT COUNT(*) FROM inventory_records ir WHERE ir.store_no IN (SELECT store_no FROM stock_stores WHERE profile_id = pr.id)) AS stock_rows,\n"
    "                    (SELECT COUNT(*) FROM invoices i WHERE i.profile_id = pr.id) AS invoices_count\n"
    "                    FROM profiles pr ORDER BY pr.id ASC";

constexpr const char* GENERAL_SUMMARY =
    "SELECT COUNT(*) AS lines, COUNT(DISTINCT product_code) AS products, COALESCE(SUM(system_qty), 0) AS qty,\n"
    "                        MAX(created_at) AS updated_at FROM inventory_records WHERE store_no = 'GENERAL'";

constexpr const char* POLL_EVENTS =
    "SELECT id, type, payload, ts FROM sync_events WHERE ts > ? ORDER BY seq ASC LIMIT 300";

constexpr const char* WRITE_BLOCKED_MESSAGE =
    "⚠️ قرص الجهاز الرئيسي ممتلئ: لا يمكن حفظ أي عملية جديدة حتى يتم توفير مساحة. البيانات المحفوظة سليمة.";

// The answer of a retired route.
ApiOutcome retired_answer(std::string_view message) { return ApiError{std::string(message), ErrorKind::Gone}; }

}  // namespace

ApiOutcome route_health(RouteCall& call) {
  // What the check at this run's start found in the database file.
  const std::string check = start_check_of(call.ctx.conn);
  // A write failed for lack of space on the disk and none has succeeded
  // since: nothing the pages send can be saved, which they show as they show
  // a host they cannot reach, with the reason.
  const bool blocked = call.ctx.conn.shared().write_blocked();
  Json body = Json::object();
  body["healthy"] = (check.empty() || check == "ok") && !blocked;
  body["success"] = true;
  body["write_blocked"] = blocked;
  body["mode"] = "local";
  body["database_check"] = check.empty() ? Json(nullptr) : Json(check);
  if (blocked) body["message"] = WRITE_BLOCKED_MESSAGE;
  return ApiAnswer{200, std::move(body)};
}

ApiOutcome route_cloud_health(RouteCall& call) {
  auto stores = sql_query_scalar(call.ctx.conn, COUNT_STORES);
  if (!stores) return ApiError{stores.failure()};
  auto products = sql_query_scalar(call.ctx.conn, COUNT_PRODUCTS);
  if (!products) return ApiError{products.failure()};
  Json body = Json::object();
  body["ok"] = true;
  body["mode"] = "local";
  body["stores"] = *stores;
  body["products"] = *products;
  body["seed_source"] = "local";
  return ApiAnswer{200, std::move(body)};
}

ApiOutcome route_profiles(RouteCall& call) {
  auto rows = sql_query_rows(call.ctx.conn, PROFILES);
  if (!rows) return ApiError{rows.failure()};
  Json body = Json::object();
  body["success"] = true;
  body["profiles"] = std::move(*rows);
  body["current_profile_id"] = call.ctx.profile_id;
  return ApiAnswer{200, std::move(body)};
}

ApiOutcome route_stock_general(RouteCall& call) {
  auto row = sql_query_one(call.ctx.conn, GENERAL_SUMMARY);
  if (!row) return ApiError{row.failure()};
  Json body = row->has_value() ? std::move(**row) : Json::object();
  body["success"] = true;
  return ApiAnswer{200, std::move(body)};
}

ApiOutcome route_poll_events(RouteCall& call) {
  double since = text_to_f64(query_param(call.req.query, "since"));
  if (!std::isfinite(since)) since = 0;
  auto rows = sql_query_rows(call.ctx.conn, POLL_EVENTS, {float_to_sql_value(since)});
  if (!rows) return ApiError{rows.failure()};

  Json events = Json::array();
  // The cursor is the time of the newest event this poll could see, so an event
  // committed after the query is still newer than it. With no event it is the
  // smaller of `since` and the host's now: a phone whose clock runs ahead
  // still receives the events the host records from now on.
  double cursor = rows->empty() ? std::min(since, now_unix_secs()) : since;
  for (auto& row : *rows) {
    const Json& row_ts = field_or_null(row, "ts");
    if (row_ts.is_number()) cursor = std::max(cursor, row_ts.get<double>());
    Json payload = Json::parse(value_as_string(field_or_null(row, "payload")), nullptr, false);
    if (payload.is_discarded()) payload = Json::object();
    int64_t profile = 1;
    if (payload.is_object()) {
      auto it = payload.find("__profile_id");
      if (it != payload.end()) {
        profile = f64_to_i64_saturating(value_as_f64(*it));
        payload.erase(it);
      }
    }
    std::string type = value_as_string(field_or_null(row, "type"));
    if (profile != call.ctx.profile_id && profile != 0 && type != "profiles_changed") continue;
    Json e = Json::object();
    e["id"] = field_or_null(row, "id");
    e["type"] = type;
    e["payload"] = std::move(payload);
    const Json& ts = field_or_null(row, "ts");
    e["timestamp"] = ts.is_number() ? ts : Json(nullptr);
    e["profile_id"] = profile;
    events.push_back(std::move(e));
  }
  Json scans = Json::array();
  for (auto& p : mobile_scan_payloads(events.get_ref<const Json::array_t&>())) scans.push_back(std::move(p));
  Json answer = Json::object();
  answer["events"] = std::move(events);
  answer["scans"] = std::move(scans);
  answer["timestamp"] = std::isfinite(cursor) ? Json(cursor) : Json(nullptr);
  return ApiAnswer{200, std::move(answer)};
}

ApiOutcome route_devices_assign_retired(RouteCall&) {
  return retired_answer("تحديد الاستورات اتلغى: كل جهاز بيختار الستور بنفسه.");
}

ApiOutcome route_profiles_retired(RouteCall&) {
  return retired_answer("تم إلغاء الصيدليات: كل الاستورات والفواتير والمخزون في مكان واحد.");
}

}  // namespace kestov
