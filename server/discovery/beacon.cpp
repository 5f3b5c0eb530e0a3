/*
 * Announces a host over IPv4 UDP and collects the announcements of others. On the sending side a
 * detached thread refreshes the addresses, serialises the beacon and sends it to each destination,
 * then sleeps. On the listening side discover_hosts receives datagrams until its time is up,
 * passes each through parse_beacon and keeps the first per host_id. The two sides share no state,
 * just the wire form and the port.
 */
#include "server/discovery/beacon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "core/util/json.h"

namespace kestov {
namespace {

// Each receive waits at most this long, so a search ends close to its duration.
constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{300};

// Closes the descriptor on every early return. Keep it as one local and don't copy it: a copy
// would close the same descriptor again.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// inet_pton takes strict dotted IPv4, so host names and IPv6 text give nullopt.
std::optional<sockaddr_in> ipv4_address(const std::string& dotted, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, dotted.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

// The range is checked on the wide value before narrowing; otherwise 65536 would wrap to 0. A
// number written as 8000.0 is a float to the parser and is refused.
std::optional<std::uint16_t> port_of(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(u);
  }
  auto i = v.get<std::int64_t>();
  if (i < 0 || i > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(i);
}

void beacon_sender_loop(Beacon beacon, BeaconAddresses addresses, BeaconDestinations destinations) {
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system pick one source port, kept for all cycles.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return;
  // Without SO_BROADCAST the system refuses sends to a broadcast address.
  int yes = 1;
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
  for (;;) {
    Beacon copy = beacon;
    copy.ips = addresses();
    const std::string wire = beacon_wire(copy);
    for (const auto& [ip, port] : destinations()) {
      auto to = ipv4_address(ip, port);
      if (!to) continue;
      (void)::sendto(s.fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&*to), sizeof *to);
    }
    std::this_thread::sleep_for(BEACON_PERIOD);
  }
}

}  // namespace

std::string beacon_wire(const Beacon& b) {
  Json j = Json::object();
  j["app"] = b.app;
  j["name"] = b.name;
  j["host_id"] = b.host_id;
  j["http_port"] = b.http_port;
  j["https_port"] = b.https_port;
  j["ips"] = b.ips;
  // The replace handler turns invalid UTF-8 in a name into U+FFFD. The default would throw, and an
  // exception leaving the sender thread would end the process.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Beacon> parse_beacon(std::string_view datagram) {
  bool duplicate = false;
  std::set<std::string> keys;
  // The parser by itself lets a repeated key overwrite the earlier one, so keys are recorded as
  // they are read. Depth 1 is the outer object: a repeat inside a nested value does not count.
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  Json j = Json::parse(datagram.begin(), datagram.end(), watch, /*allow_exceptions=*/false);
  // With exceptions off, bad syntax, empty input and trailing bytes all arrive here as a discarded
  // value.
  if (duplicate || j.is_discarded() || !j.is_object()) return std::nullopt;
  Beacon b;
  for (auto [key, field] : {std::pair{"app", &b.app}, std::pair{"name", &b.name}, std::pair{"host_id", &b.host_id}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"http_port", &b.http_port}, std::pair{"https_port", &b.https_port}}) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    auto port = port_of(*it);
    if (!port) return std::nullopt;
    *field = *port;
  }
  if (auto it = j.find("ips"); it != j.end()) {
    if (!it->is_array()) return std::nullopt;
    // Entries need only be strings; their text is not checked as an address.
    for (const auto& ip : *it) {
      if (!ip.is_string()) return std::nullopt;
      b.ips.push_back(ip.get<std::string>());
    }
  }
  return b;
}

std::vector<BeaconDestination> broadcast_destinations(const std::vector<std::string>& ips) {
  std::vector<BeaconDestination> out{{"255.255.255.255", BEACON_PORT}};
  for (const auto& ip : ips) {
    auto a = ipv4_address(ip, BEACON_PORT);
    if (!a) continue;
    std::string dotted = ip.substr(0, ip.rfind('.') + 1) + "255";
    out.emplace_back(std::move(dotted), BEACON_PORT);
  }
  return out;
}

// Both callables run on the new thread for the rest of the process, so whatever they capture must
// live that long and tolerate use from there.
void spawn_beacon_sender(Beacon beacon, BeaconAddresses addresses, BeaconDestinations destinations) {
  std::thread(beacon_sender_loop, std::move(beacon), std::move(addresses), std::move(destinations)).detach();
}

std::vector<Beacon> discover_hosts(std::chrono::nanoseconds duration, std::uint16_t port) {
  std::vector<Beacon> hosts;
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return hosts;
  int yes = 1;
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return hosts;
  // 300 ms becomes 300000 in the microseconds field, which must stay below one million; a timeout
  // of a second or more would need the seconds field.
  timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(RECEIVE_TIMEOUT).count())};
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const auto start = std::chrono::steady_clock::now();
  char buffer[BEACON_RECEIVE_BUFFER];
  // Time is checked before each receive, so a zero duration reads nothing and a 1 s search can
  // last about 1.3 s.
  while (std::chrono::steady_clock::now() - start < duration) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC reports the datagram's real length, so a longer one is seen and dropped.
    ssize_t n = ::recvfrom(s.fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    // A timeout also lands here as -1 and simply leads back to the time check.
    if (n < 0 || static_cast<std::size_t>(n) > sizeof buffer) continue;
    auto beacon = parse_beacon(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!beacon || beacon->app != BEACON_APP) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) == nullptr) continue;
    beacon->from = text;
    bool known = false;
    // A later beacon with a known host_id is dropped even if its ports or sender differ.
    for (const auto& h : hosts) known = known || h.host_id == beacon->host_id;
    if (!known) hosts.push_back(std::move(*beacon));
  }
  return hosts;
}

}  // namespace kestov
