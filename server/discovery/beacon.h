// LAN discovery: the host announces itself with a small JSON datagram (the
// beacon) on UDP port 45454 every 2 seconds; a follower desktop listens for a
// while and collects the hosts it heard. Nobody answers a beacon.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestov {

// The product word that marks a datagram as this system's.
inline constexpr std::string_view BEACON_APP = "kestov";
inline constexpr std::uint16_t BEACON_PORT = 45454;
inline constexpr std::chrono::seconds BEACON_PERIOD{2};
// A datagram longer than this is dropped: no beacon of ours comes near it.
inline constexpr std::size_t BEACON_RECEIVE_BUFFER = 4096;

struct Beacon {
  std::string app;  // "kestov"
  std::string name;
  std::string host_id;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  std::vector<std::string> ips;
  std::string from;  // set by the listener: the sender's address; never sent
};

// One place a datagram goes: dotted IPv4 and port.
using BeaconDestination = std::pair<std::string, std::uint16_t>;
// Where one cycle's datagrams go, asked afresh every cycle. The host's own
// (broadcast_destinations) are broadcast addresses; tests give loopback.
using BeaconDestinations = std::function<std::vector<BeaconDestination>()>;
// The addresses that fill `ips` in each beacon, asked afresh every cycle.
using BeaconAddresses = std::function<std::vector<std::string>()>;

// The compact wire form: the six keys in order, `from` left out.
std::string beacon_wire(const Beacon& beacon);
// Reads a datagram by the strict rules: one JSON object, the five required
// keys with the right types (ports 0..65535), `ips` optional, unknown keys
// ignored, a key given twice refused. None for anything else.
std::optional<Beacon> parse_beacon(std::string_view datagram);

// The host's destinations: the limited broadcast, then a.b.c.255 of each address.
// Whatever the netmask is, a.b.c.255; entries that are not dotted IPv4 are skipped.
std::vector<BeaconDestination> broadcast_destinations(const std::vector<std::string>& ips);

// Starts the sender on a detached thread of its own that runs until the
// process ends, and returns at once. Every BEACON_PERIOD it sends the template
// with `ips` from `addresses` to each of `destinations`; every failure is
// ignored. A socket that cannot be bound leaves it silent for good.
void spawn_beacon_sender(Beacon beacon, BeaconAddresses addresses, BeaconDestinations destinations);

// Listens on `port` for `duration` (a few hundred ms more at most) and returns
// the distinct hosts heard (by host_id, the first beacon of each wins) in the
// order first heard. Never fails: errors give a shorter or empty list.
std::vector<Beacon> discover_hosts(std::chrono::nanoseconds duration, std::uint16_t port = BEACON_PORT);

}  // namespace kestov
