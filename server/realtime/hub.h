// The realtime hub: one WebSocket connection per open page on GET
// /api/realtime (both listeners). Every text of the server's broadcast
// channel is relayed to every connection in sending order; presence counts
// the open connections of each device id and is announced with
// devices_online; __meta reports the data version and the connection count;
// the text "ping" is answered "pong"; a connection that fell more than the
// channel's capacity behind gets __resync and goes on with what is held.
//
// The upgrade reaches the hub only after the listener's origin guard (the
// same check as the write routes), so a foreign page cannot open it.
//
// Every function is safe to call from any thread.
#pragma once

#include <memory>
#include <string>

#include "server/http/websocket_upgrade.h"
#include "server/state.h"

namespace kestov {

// Longest device id kept from the query, in characters.
inline constexpr std::size_t REALTIME_DEVICE_ID_MAX_CHARS = 64;

// Takes over an upgrade request for /api/realtime and serves it until it closes.
void realtime_upgrade(const std::shared_ptr<ServerState>& state, http::WebSocketUpgrade up);

// {"id","type":"devices_online","payload":{"online":[ids]},"timestamp","profile_id":0}.
std::string devices_online_message(ServerState& state);

// {"type":"__resync","payload":{},"timestamp"}.
std::string resync_message();

// The first `max_chars` characters of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars);

}  // namespace kestov
