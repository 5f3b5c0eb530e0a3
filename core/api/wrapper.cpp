#include "core/api/wrapper.h"

#include <array>

#include "core/api/dispatch.h"
#include "core/util/ids_clock.h"

namespace kestov {
namespace {

constexpr const char* kInsertEvent = "INSERT INTO sync_events (id, type, payload, ts) VALUES (?, ?, ?, ?)";
constexpr const char* kPruneEvents = "DELETE FROM sync_events WHERE ts < ?";

Json message_body(std::string_view message) {
  Json body = Json::object();
  body["success"] = false;
  body["message"] = std::string(message);
  return body;
}

}  // namespace

void store_sync_events(Db& db, const std::vector<SyncEvent>& events) {
  for (const auto& e : events) {
    Json payload = e.payload;
    if (payload.is_object()) payload["__profile_id"] = e.profile_id;
    (void)sql_execute(db, kInsertEvent,
                      {e.id, e.type, payload.dump(-1, ' ', false, Json::error_handler_t::replace), e.ts});
  }
  if (!events.empty()) (void)sql_execute(db, kPruneEvents, {now_unix_secs() - SYNC_EVENT_TTL_SECS});
}

ApiCallResult handle_api_request(Db& db, const ApiRequest& request, const OcrHook& ocr) {
  auto profile = resolve_profile_id(db);
  if (!profile) {
    Json body = Json::object();
    body["success"] = false;
    body["offline_reconnecting"] = true;
    body["db_unavailable"] = true;
    body["message"] = "قاعدة البيانات غير متاحة حالياً: بياناتك محفوظة ولم تُمسح.";
    body["error"] = profile.error();
    return {503, std::move(body), {}};
  }

  ApiContext ctx{db, *profile};
  std::vector<SyncEvent> events;
  ApiOutcome outcome = dispatch_api(ctx, request, events, ocr);

  if (std::holds_alternative<ApiNotFound>(outcome)) return {404, message_body("not found"), {}};
  if (auto* err = std::get_if<ApiError>(&outcome)) return {400, message_body(err->text), {}};
  auto& answer = std::get<ApiAnswer>(outcome);
  store_sync_events(db, events);
  return {answer.status, std::move(answer.body), std::move(events)};
}

bool is_write_request(std::string_view method, std::string_view path) {
  if (method == "GET") return false;
  static constexpr std::array<std::string_view, 7> kComputeOnly = {
      "/api/export/data",        "/api/invoice/ai/match",   "/api/catalog/parse-gs1",     "/api/catalog/parse-gtin",
      "/api/invoice/ai/extract", "/api/stock/upload/detect", "/api/catalog/import/lookup",
  };
  for (auto p : kComputeOnly)
    if (p == path) return false;
  return true;
}

}  // namespace kestov
