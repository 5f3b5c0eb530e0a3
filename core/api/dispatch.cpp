/*
 * Takes one call through fixed steps: find the route, reduce the body to a JSON object, let the
 * code-length check and then the guards refuse, run the route's block, and stamp the counter where
 * the route asks for it. A refusal returns at once, so the block never runs. The store is taken
 * from the body after the guards, because the device lock may have filled it in.
 */
#include "core/api/dispatch.h"

#include "core/util/failure.h"
#include "core/api/blocks.h"
#include "core/api/guards.h"
#include "core/api/routes.h"
#include "core/util/json_value.h"

namespace kestov {

ApiOutcome dispatch_api(ApiContext& ctx, const ApiRequest& request, std::vector<SyncEvent>& events,
                        const OcrHook& ocr) {
  const RouteMatch match = match_route(request.method, request.path);
  if (match.route == nullptr) {
    if (match.of_path != nullptr) return ApiError{"method not allowed", ErrorKind::MethodNotAllowed};
    return ApiNotFound{};
  }
  const Route* route = match.route;
  // The server answers its own routes before a call gets here.
  if (route->block == nullptr) return ApiNotFound{};

  const std::string client_id = event_client_id(request.client_id);
  const bool is_get = method_class(request.method) == MethodClass::Read;
  // A read's body is ignored and a non-object body becomes {}, so key lookups further down always
  // have an object to work on.
  Json body = is_get ? Json::object() : (request.body.is_object() ? request.body : Json::object());
  if (auto refusal = refuse_long_code(*route, body)) return std::move(*refusal);

  if (auto refusal = guard_refusal(*route, ctx.conn, request, body)) return std::move(*refusal);
  RouteCall call{ctx, request, body, is_get || route->guard == Guard::DeviceRoute ? std::string() : request_store(body),
                 events, client_id, ocr};
  if (route->counted_by()) {
    ctx.counted_by = counter_name(ctx.conn, request);
    ctx.counted_by_store = call.store;
  }
  ApiOutcome outcome = route->block(call);
  if (route->counted_by()) outcome = stamp_counted_by(ctx.conn, ctx.counted_by, body, call.store, std::move(outcome));
  return outcome;
}

void read_ahead(Db& db, ApiRequest& request) { request.scan_ahead = read_ahead_scan(db, request); }

}  // namespace kestov
