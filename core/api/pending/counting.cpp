// Not part of this build yet: these paths answer like unknown ones.
#include "core/api/blocks.h"

namespace kestov {

// ApiNotFound is the no-route alternative of ApiOutcome, so the result carries no status or body
// of its own.
ApiOutcome route_stock_stores(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_store_details(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_trash(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_scan(RouteCall&) { return ApiNotFound{}; }
// stamp_counted_by hands back an outcome that is not an ApiAnswer unchanged, so a scan answered
// here stamps no line.
ApiOutcome route_mobile_scan(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_save_batch_qty(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_update_qty(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_edit_item(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_delete_item(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_bulk_delete(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_trash_restore(RouteCall&) { return ApiNotFound{}; }
// The parameter is unnamed because nothing in the call is read: no confirmation is asked for and
// no row is deleted.
ApiOutcome route_stock_clear(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_reset_all(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_populate_all(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_settle(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_stores_create(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_stores_update(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_stock_stores_delete(RouteCall&) { return ApiNotFound{}; }

}  // namespace kestov
