#include "core/api/dispatch.h"

#include "core/api/guards.h"
#include "core/api/routes.h"
#include "core/util/json_value.h"

namespace kestov {

ApiOutcome dispatch_api(ApiContext& ctx, const ApiRequest& request, std::vector<SyncEvent>& events,
                        const OcrHook& ocr) {
  const std::string client_id = event_client_id(request.client_id);
  const bool is_get = request.method == "GET";
  Json body = is_get ? Json::object() : (request.body.is_object() ? request.body : Json::object());
  const Route* route = find_route(request.method, request.path);
  if (route == nullptr) return ApiNotFound{};

  if (!is_get && !request.is_admin) {
    switch (route->guard) {
      case Guard::MainDeviceOnly:
        return main_device_refusal();
      case Guard::MainDeviceOnlyClearAll:
        if (value_is_truthy(field_or_null(body, "clear_all"))) return main_device_refusal();
        break;
      case Guard::StoreLockedStocktake:
        if (!counts_for_stocktake(body)) break;
        [[fallthrough]];
      case Guard::StoreLocked:
        if (auto refusal = device_lock(ctx.conn, request, body)) return std::move(*refusal);
        break;
      case Guard::Open:
      case Guard::DeviceRoute:
        break;
    }
  }
  if (route->block == nullptr) return ApiNotFound{};

  RouteCall call{ctx, request, body, is_get || route->guard == Guard::DeviceRoute ? std::string() : request_store(body),
                 events, client_id, ocr};
  ApiOutcome outcome = route->block(call);
  if (route->counted_by) outcome = stamp_counted_by(ctx.conn, request, body, call.store, std::move(outcome));
  return outcome;
}

}  // namespace kestov
