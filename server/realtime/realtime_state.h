// What the realtime hub shares with the write path and the device list: the
// broadcast channel, the open-connection count, the presence of device ids,
// the data version and the host name; and the messages built from them.
//
// Thread safety: `broadcast` is safe from any thread; `version` and `peers`
// are atomics; `presence` is read and changed only under `presence_mu`, held
// while one entry changes or the ids are copied, never across a send.
// `host_name` is set before the first connection and never changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/realtime/broadcast.h"

namespace kestov {

// Texts the channel keeps for a connection that falls behind; past this the
// connection is told to reload instead of being replayed what it missed.
inline constexpr std::size_t REALTIME_CHANNEL_CAPACITY = 1024;

// The open realtime connections of one device id.
struct PresenceEntry {
  std::string name;
  int connections = 0;
};

struct RealtimeState {
  explicit RealtimeState(std::size_t channel_capacity = REALTIME_CHANNEL_CAPACITY)
      : broadcast(Broadcast::create(channel_capacity)) {}

  std::shared_ptr<Broadcast> broadcast;
  // The data version, advanced by every committed write.
  std::atomic<int64_t> version{0};
  // Open realtime connections, with or without a device id.
  std::atomic<int64_t> peers{0};
  std::string host_name;

  std::mutex presence_mu;
  // Device id -> its open connections; an id is online while it is listed.
  std::map<std::string, PresenceEntry, std::less<>> presence;
};

// {"type":"__meta","ver","peers","host"}, compact.
std::string realtime_meta_message(const RealtimeState& state);
// {"id","type":"devices_online","payload":{"online":[ids]},"timestamp","profile_id":0}
// with the ids present at this moment.
std::string devices_online_message(RealtimeState& state);
// {"type":"__resync","payload":{},"timestamp"}.
std::string resync_message();

// Counts one more open connection of `device_id` (not empty).
void presence_join(RealtimeState& state, const std::string& device_id);
// Counts one connection of `device_id` less; the id is gone at zero.
void presence_leave(RealtimeState& state, const std::string& device_id);
// True while `device_id` has an open connection.
bool is_online(RealtimeState& state, std::string_view device_id);

}  // namespace kestov
