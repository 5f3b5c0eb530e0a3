// Not part of this build yet: these paths answer like unknown ones.
#include "core/api/blocks.h"

namespace kestov {

ApiOutcome route_catalog_parse_gtin(RouteCall&) { return ApiNotFound{}; }
ApiOutcome route_catalog_parse_gs1(RouteCall&) { return ApiNotFound{}; }

}  // namespace kestov
