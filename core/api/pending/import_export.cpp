// Not part of this build yet: these paths answer like unknown ones.
#include "core/api/blocks.h"

namespace kestov {

ApiOutcome route_catalog_import_lookup(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_catalog_import_commit(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_catalog_import_finish(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_export_data(RouteCall&) { return ApiNotFound{}; }

}  // namespace kestov
