// Not part of this build yet: these paths answer like unknown ones.
#include "core/api/blocks.h"

namespace kestov {

// The result is the same for every caller, since neither the device id nor the admin flag is
// looked at.
ApiOutcome route_devices_list(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_devices_me(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_review(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_devices_hello(RouteCall&) { return ApiNotFound{}; }
// No device row is written here, so the assigned store that device_lock compares against stays as
// it was.
ApiOutcome route_devices_claim(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_devices_join_request(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_devices_finish(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_devices_approve(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_devices_reject(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_devices_release(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_devices_forget(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_devices_rename(RouteCall&) { return ApiNotFound{}; }

}  // namespace kestov
