#include "core/api/wrapper.h"

#include "core/api/dispatch.h"
#include "core/util/failure.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

constexpr const char* INSERT_EVENT = "INSERT INTO sync_events (id, type, payload, ts) VALUES (?, ?, ?, ?)";
constexpr const char* PRUNE_EVENTS = "DELETE FROM sync_events WHERE ts < ?";

}  // namespace

void store_sync_events(Db& db, const std::vector<SyncEvent>& events) {
  for (const auto& e : events) {
    Json payload = e.payload;
    if (payload.is_object()) payload["__profile_id"] = e.profile_id;
    (void)sql_execute(db, INSERT_EVENT,
                      {e.id, e.type, payload.dump(-1, ' ', false, Json::error_handler_t::replace), e.ts});
  }
  if (!events.empty()) (void)sql_execute(db, PRUNE_EVENTS, {now_unix_secs() - SYNC_EVENT_TTL_SECS});
}

ApiCallResult handle_api_request(Db& db, const ApiRequest& request, const OcrHook& ocr) {
  auto profile = resolve_profile_id(db);
  if (!profile) {
    // The profiles table is read before any route: whatever keeps it from
    // being read keeps the whole database from serving.
    Error failed = std::move(profile).take_error();
    failed.kind = ErrorKind::Unavailable;
    auto answer = answer_of_failure(failed, request.path);
    return {answer.status, std::move(answer.body), {}};
  }

  ApiContext ctx{db, *profile, request.device_id};
  ctx.store_details_as_text = request.store_details_as_text;
  std::vector<SyncEvent> events;
  ApiOutcome outcome = dispatch_api(ctx, request, events, ocr);

  if (std::holds_alternative<ApiNotFound>(outcome)) return {status_of(ErrorKind::NotFound), failure_body("not found"), {}};
  // A failure answers by its kind, set where it arose.
  if (auto* err = std::get_if<ApiError>(&outcome)) {
    auto answer = answer_of_failure(*err, request.path);
    return {answer.status, std::move(answer.body), {}};
  }
  auto& answer = std::get<ApiAnswer>(outcome);
  store_sync_events(db, events);
  // The details written as text stand in for a null `store_details` only.
  std::string details;
  if (!ctx.store_details_text.empty() && answer.text.empty() && !answer.shared_text && answer.body.is_object() &&
      field_or_null(answer.body, "store_details").is_null())
    details = std::move(ctx.store_details_text);
  return {answer.status,           std::move(answer.body),        std::move(events),
          std::move(answer.text),  std::move(answer.shared_text), std::move(details)};
}

}  // namespace kestov
