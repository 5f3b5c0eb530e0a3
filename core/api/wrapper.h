// The request wrapper: every core API call runs through handle_api_request on
// the connection the server chose (a reader, or the writer inside one
// transaction that the server commits or rolls back by the answer's status).
#pragma once

#include <string_view>

#include "core/api/records.h"

namespace kestov {

// Events older than this are pruned after each answered call that recorded one.
inline constexpr double SYNC_EVENT_TTL_SECS = 7200;

// Resolves the profile, dispatches, maps the outcome to a status and body, and
// stores the recorded events. Never fails: every failure is a status and body.
ApiCallResult handle_api_request(Db& db, const ApiRequest& request, const OcrHook& ocr);

// Stores the events in recording order (an object payload gains __profile_id
// as its last key; the events themselves are left as recorded), then prunes
// events older than SYNC_EVENT_TTL_SECS when any was stored. Failures are ignored.
void store_sync_events(Db& db, const std::vector<SyncEvent>& events);

}  // namespace kestov
