// What the realtime hub shares with the write path and the device list: the
// broadcast channel, the open-connection count, the presence of device ids,
// the data version and the host name; and the messages built from them.
//
// Thread safety: `broadcast` is safe from any thread; `version` and `peers`
// are atomics; the announcement fields only under `announce_mu`;
// `prove_device` is set before the first connection and never changes; `presence` is read and changed only under `presence_mu`, held
// while one entry changes or the ids are copied, never across a send.
// `host_name` is set before the first connection and never changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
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

// The hub announces who is online and how many pages are open at most this
// often: pages opened and closed in a burst cost one announcement a second.
inline constexpr std::chrono::milliseconds REALTIME_ANNOUNCE_EVERY{1000};

// Proves a device id with the secret the page sent, off the network thread,
// and calls `done` (from any thread) with whether it holds. The server sets it
// from its device registry; while unset no page is taken for a device.
using ProveDevice =
    std::function<void(std::string device_id, std::string secret, std::function<void(bool proven)> done)>;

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

  ProveDevice prove_device;

  // The hub's announcements (devices_online and __meta at each open and
  // close), at most one per REALTIME_ANNOUNCE_EVERY: under announce_mu.
  std::mutex announce_mu;
  std::chrono::steady_clock::time_point last_announce{};
  bool announce_pending = false;         // a later announcement is set for its time
  bool announce_presence = false;        // the one due carries devices_online too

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
