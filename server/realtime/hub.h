// The realtime hub: one WebSocket connection per open page on GET
// /api/realtime (both listeners). Every text of the broadcast channel is
// relayed to every connection in sending order; presence counts the open
// connections of each device id and is announced with devices_online;
// __meta reports the data version and the connection count; the text "ping"
// is answered "pong"; a connection that fell more than the channel's
// capacity behind gets __resync and goes on with what the channel still holds.
// Opens and closes are announced at most once a second (REALTIME_ANNOUNCE_EVERY),
// and a page that leaves its "pong" answers unread is closed.
//
// The upgrade reaches the hub only after the listener's origin check (the same
// as the write routes'), so a page of another site cannot open it.
//
// Safe to call from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/http/websocket_upgrade.h"
#include "server/realtime/realtime_state.h"

namespace kestov {

inline constexpr std::string_view REALTIME_PATH = "/api/realtime";

// Longest device id kept from the query, in characters.
inline constexpr std::size_t REALTIME_DEVICE_ID_MAX_CHARS = 64;

// Takes over an upgrade of /api/realtime: reads `device_id` and
// `device_secret` from its query (other parameters are ignored), has the id
// proven (RealtimeState::prove_device; an id that is not proven counts as
// none, so a page can never put another device online), completes the
// handshake and serves the connection until it closes. The main device (a
// loopback peer) needs no proof. A failed handshake just drops the connection.
// The state is kept alive by the connection.
void realtime_upgrade(std::shared_ptr<RealtimeState> state, http::WebSocketUpgrade up);

// The first `max_chars` characters of a UTF-8 text (an invalid byte counts as one).
std::string first_chars(std::string_view text, std::size_t max_chars);

}  // namespace kestov
