// The dispatcher: the exact match of one API call over the route table, the
// guards, the route's handler, and the mapping of its result to an outcome.
#pragma once

#include <vector>

#include "core/api/records.h"

namespace kestov {

// Runs one call. Handlers append their events to `events`. A path that no
// route of a built subsystem knows gives ApiNotFound.
ApiOutcome dispatch_api(ApiContext& ctx, const ApiRequest& request, std::vector<SyncEvent>& events,
                        const OcrHook& ocr);

}  // namespace kestov
