// Not part of this build yet: these paths answer like unknown ones.
#include "core/api/blocks.h"

namespace kestov {

ApiOutcome route_stock_store_search(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_preinventory_search(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_uncounted(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_upload_detect(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_upload_rows(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_upload_finish(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_clear_inventory(RouteCall&) { return ApiNotFound{}; }

}  // namespace kestov
