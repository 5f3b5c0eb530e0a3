/*
 * Records sync events in memory and gives them their JSON form; storing them is left to the
 * caller.
 */
#include "core/call/context.h"

#include <cmath>

#include "core/util/ids_clock.h"
#include "core/util/text.h"

namespace kestov {

std::string event_client_id(std::string_view client_id) {
  std::string out;
  std::size_t pos = 0, chars = 0;
  // Whole code points are copied, so the cut never falls inside a character; next_code_point moves
  // pos past the one just read.
  while (pos < client_id.size() && chars < CLIENT_ID_MAX_CHARS) {
    std::size_t start = pos;
    next_code_point(client_id, pos);
    out.append(client_id.substr(start, pos - start));
    ++chars;
  }
  return out;
}

void push_sync_event(std::string_view client_id, std::vector<SyncEvent>& events, std::string_view type,
                     Json payload, int64_t profile_id) {
  if (!client_id.empty() && payload.is_object()) payload["client_id"] = std::string(client_id);
  SyncEvent e;
  e.id = random_hex(8);
  e.type = std::string(type);
  e.payload = std::move(payload);
  e.ts = now_unix_secs();
  e.profile_id = profile_id;
  events.push_back(std::move(e));
}

Json sync_event_to_json(const SyncEvent& event) {
  Json j = Json::object();
  j["id"] = event.id;
  j["type"] = event.type;
  j["payload"] = event.payload;
  // JSON has no infinity or NaN, so such a time is written as an explicit null.
  j["timestamp"] = std::isfinite(event.ts) ? Json(event.ts) : Json(nullptr);
  j["profile_id"] = event.profile_id;
  return j;
}

}  // namespace kestov
