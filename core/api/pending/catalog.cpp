// Not part of this build yet: these paths answer like unknown ones.
#include "core/api/blocks.h"

namespace kestov {

ApiOutcome route_catalog_products(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_catalog_product(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_catalog_next_code(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_catalog_snapshot(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_catalog_changes(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_offline_pack(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_catalog_save(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_catalog_delete(RouteCall&) { return ApiNotFound{}; }

}  // namespace kestov
