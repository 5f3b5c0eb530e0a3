// Not part of this build yet: these paths answer like unknown ones.
#include "core/api/blocks.h"

namespace kestov {

// Unlike an ApiError, an ApiNotFound has no kind and no text, so no reason travels back with it.
ApiOutcome route_stats(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoice_active(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoices_list(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoices_get(RouteCall&) { return ApiNotFound{}; }
// No invoice row is created, so there is no id to hand to a later call.
ApiOutcome route_invoice_new(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoice_scan(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoice_manual_item(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoice_update_line_qty(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoice_delete_line(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoice_delete_serial(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoice_clear(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoice_confirm(RouteCall&) { return ApiNotFound{}; }
// Rows sent in the request body are dropped unread, so repeating the call changes nothing.
ApiOutcome route_invoice_import_rows(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoice_import_finish(RouteCall&) { return ApiNotFound{}; }
// No text recognition or other outside work is started; the outcome is ready at once.
ApiOutcome route_invoice_ai_extract(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoice_ai_match(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_invoice_ai_commit(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_returns_process(RouteCall&) { return ApiNotFound{}; }

}  // namespace kestov
