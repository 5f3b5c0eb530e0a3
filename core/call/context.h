// What every request handler is given and what it announces: the connection
// (with the query functions that run on it) and profile of the call, and the sync events by which a call tells the
// other devices what it changed. Below the handlers and the API layer alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/connection.h"
#include "core/db/query.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Longest client id copied into event payloads, in characters.
inline constexpr std::size_t CLIENT_ID_MAX_CHARS = 40;

// What every handler receives first.
struct ApiContext {
  Db& conn;
  int64_t profile_id;
  // The caller's device id once proven (the main device's as sent); empty for
  // a caller that proved none. Stored beside the user names that records keep.
  std::string device_id;
  // Set by the caller that sends the answer as text (the server): a counting
  // answer may then leave its `store_details` null and give the same value
  // as compact JSON text in `store_details_text`, written from the store's
  // cells, to be put in its place (json_text_with_member).
  bool store_details_as_text = false;
  std::string store_details_text = {};
  // For a counting route, the name stamped on the line it counts when that
  // line is of `counted_by_store` (empty: no name to stamp). A line keeps the
  // first name it got. A route that writes the name with the line's own count
  // clears it here, which leaves the stamp after its answer nothing to do.
  std::string counted_by = {};
  std::string counted_by_store = {};
};

// The line that may take a counter's name, in SQL: one that has none yet.
#define KESTOV_LINE_UNNAMED "COALESCE(counted_by, '') = ''"

// One change notification recorded by a route.
struct SyncEvent {
  std::string id;
  std::string type;
  Json payload;
  double ts = 0;
  int64_t profile_id = 0;
};

// Appends one event: a fresh 8-digit hex id, the type, the payload (an object
// payload gets `client_id` when the client id is not empty), the time now.
void push_sync_event(std::string_view client_id, std::vector<SyncEvent>& events, std::string_view type,
                     Json payload, int64_t profile_id);

// {id, type, payload, timestamp, profile_id}: the form broadcast on the realtime channel.
Json sync_event_to_json(const SyncEvent& event);

// The client id cut to CLIENT_ID_MAX_CHARS characters.
std::string event_client_id(std::string_view client_id);

}  // namespace kestov
