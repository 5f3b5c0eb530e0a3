/*
 * Builds the hub's JSON texts and keeps the per-device connection counts behind them. Joins and
 * leaves edit the presence map, whose keys alone decide who is listed or online. Functions that
 * touch the map lock presence_mu themselves, so a caller must not already hold it.
 */
#include "server/realtime/realtime_state.h"

#include "core/util/ids_clock.h"
#include "core/util/json.h"

namespace kestov {
namespace {

// Invalid UTF-8, possible in a device id, becomes U+FFFD; the default handler would throw.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Unix seconds with millisecond resolution.
double now_seconds() { return static_cast<double>(now_unix_ms()) / 1000.0; }

}  // namespace

std::string realtime_meta_message(const RealtimeState& state) {
  Json meta = Json::object();
  meta["type"] = "__meta";
  // Two separate atomic loads: a change between them can show in one number only.
  meta["ver"] = state.version.load();
  meta["peers"] = state.peers.load();
  meta["host"] = state.host_name;
  return compact(meta);
}

std::string devices_online_message(RealtimeState& state) {
  Json online = Json::array();
  {
    std::lock_guard lock(state.presence_mu);
    for (const auto& [id, entry] : state.presence) online.push_back(id);
  }
  Json m = Json::object();
  m["id"] = random_hex(8);
  m["type"] = "devices_online";
  m["payload"] = Json::object();
  m["payload"]["online"] = std::move(online);
  m["timestamp"] = now_seconds();
  m["profile_id"] = 0;
  return compact(m);
}

std::string resync_message() {
  Json m = Json::object();
  m["type"] = "__resync";
  m["payload"] = Json::object();
  m["timestamp"] = now_seconds();
  return compact(m);
}

void presence_join(RealtimeState& state, const std::string& device_id) {
  std::lock_guard lock(state.presence_mu);
  // A new id starts at 0, so its first join gives 1.
  state.presence[device_id].connections += 1;
}

void presence_leave(RealtimeState& state, const std::string& device_id) {
  std::lock_guard lock(state.presence_mu);
  auto it = state.presence.find(device_id);
  if (it == state.presence.end()) return;
  // With two pages open, the first leave makes 2 into 1 and the second erases the entry; a key
  // kept at 0 would still count as online.
  if (it->second.connections <= 1) {
    state.presence.erase(it);
  } else {
    it->second.connections -= 1;
  }
}

bool is_online(RealtimeState& state, std::string_view device_id) {
  std::lock_guard lock(state.presence_mu);
  return state.presence.find(device_id) != state.presence.end();
}

}  // namespace kestov
