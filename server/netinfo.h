// The host's place on the machine and on the network: its data folder, its
// name, the ports it listens on, the local addresses by which phones reach it,
// and the network information that pages and the desktop shell show.
//
// Every function here may be called from any thread; none reports an error.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace kestov {

// ---- Environment ---------------------------------------------------------

// The value of an environment variable, or nullopt when it is unset or not
// valid UTF-8. The value is taken as it stands (no trimming).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// EnvLookup over this process's environment.
std::optional<std::string> process_env(std::string_view name);

// ---- Data folder ---------------------------------------------------------

// The product's folder word and the data folder's last part.
inline constexpr std::string_view PRODUCT_FOLDER = "KESTOV";
inline constexpr std::string_view DATA_FOLDER = "data";

// Where the host keeps its database and files when the settings name no
// folder: <base>/KESTOV/data, the base being $XDG_DATA_HOME, else
// $HOME/.local/share, else "." (the working folder). As the XDG base-directory
// rules say, an empty or relative XDG_DATA_HOME or HOME is ignored. The folder
// is not created here.
std::filesystem::path default_data_dir(const EnvLookup& env = process_env);

// The data folder of a host start: the settings' `data_dir` text as a path
// when it is not empty (a relative text is relative to the working folder),
// else default_data_dir(env).
std::filesystem::path data_dir_for(std::string_view configured, const EnvLookup& env = process_env);

// ---- Host name -----------------------------------------------------------

// The name under which the host shows itself: the system's host name, else
// $COMPUTERNAME, else $HOSTNAME, else "KESTOV". Case is kept.
std::string host_name();

// The same choice with the system's name given (empty when it has none).
std::string host_name(std::string_view system_name, const EnvLookup& env);

// ---- Ports ---------------------------------------------------------------

// A requested port below this is raised to it before the search.
inline constexpr std::uint16_t LOWEST_START_PORT = 1024;
// How long the probe connection to 127.0.0.1 may take before the port counts
// as free of listeners; short, since the search may probe 71 ports.
inline constexpr int PORT_PROBE_TIMEOUT_MS = 150;

// The ports tried for a requested one, in order: start .. start+30 (stopping
// at 65535), then 18000 + (start mod 1000) + 7k and 28000 + (start mod 1000)
// + 11k for k = 0..19, where start = max(requested, LOWEST_START_PORT).
std::vector<std::uint16_t> port_candidates(std::uint16_t requested);

// A bound, listening TCP socket. Owns the descriptor; closes it on
// destruction unless released.
class ListeningSocket {
 public:
  ListeningSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ListeningSocket(ListeningSocket&& other) noexcept;
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket();

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // Hands the descriptor to the caller (e.g. to an asio acceptor); this
  // object no longer closes it.
  int release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// IPv4 address, most significant octet first.
struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  std::string to_string() const;  // dotted, e.g. "192.168.1.20"
  bool operator==(const Ipv4Address&) const = default;
};

inline constexpr Ipv4Address IPV4_ANY{{0, 0, 0, 0}};
inline constexpr Ipv4Address IPV4_LOOPBACK{{127, 0, 0, 1}};

// A listening socket on a port near `requested`, so that two programs or two
// copies never fight over one port. Each candidate of port_candidates() except
// `avoid` is tried in turn: a candidate on which a connection to 127.0.0.1 is
// accepted within PORT_PROBE_TIMEOUT_MS is taken by someone else and skipped
// (even when the system would allow a second bind); otherwise a socket with
// SO_REUSEADDR is bound on `bind_address`:candidate and set listening. The
// first success is returned; nullopt when every candidate fails.
// The host binds on all interfaces (the default); tests pass IPV4_LOOPBACK.
std::optional<ListeningSocket> find_free_port(std::uint16_t requested, std::optional<std::uint16_t> avoid = std::nullopt,
                                              Ipv4Address bind_address = IPV4_ANY);

// ---- Local addresses -----------------------------------------------------

// Whether the address lies in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_ipv4(Ipv4Address address);

// One IPv4 address of a network adapter, as the system lists them.
struct AdapterAddress {
  std::string adapter;  // device name, e.g. "eth0" (an alias label "eth0:1" counts as "eth0")
  Ipv4Address address;
};

// The interfaces of the default routes (destination 0.0.0.0) in the text of
// /proc/net/route, in table order. Lines that do not parse are skipped.
std::vector<std::string> default_route_interfaces(std::string_view route_table);

// The private addresses in the order phones should try them: first the first
// address of an adapter on a default-route interface, when that one is
// private; then every other private address in adapter order, each once.
std::vector<Ipv4Address> order_local_addresses(const std::vector<std::string>& default_interfaces,
                                               const std::vector<AdapterAddress>& adapters);

// The machine's private IPv4 addresses, the default-route one first, read
// afresh at each call from /proc/net/route and getifaddrs (adapters that are
// down are left out). Possibly empty; never fails.
std::vector<Ipv4Address> local_ipv4_addresses();

// ---- Network information -------------------------------------------------

// What the server knows of itself for network_info.
struct NetworkFacts {
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  // Whether the HTTPS listener is serving. When it is not (no HTTPS port was
  // free, or the TLS material or configuration failed), phones cannot connect
  // and the information says so rather than show an address that answers
  // nothing.
  bool https_ready = false;
  std::string host_name;
  std::string host_id;
  std::uint64_t devices = 0;  // open realtime connections at this moment
  // Set when this start found a staged restore that failed its check and set
  // it aside: what happened and where the file now is.
  std::string restore_notice;
  // Set when backups stamped ahead of the clock were set aside: how many and where.
  std::string backup_notice;
};

// How this host can be reached, as one JSON object with these keys in this
// order:
//   ip                  first of `addresses` dotted, "127.0.0.1" when empty
//   port                http_port
//   https_port          https_port; null while HTTPS is not serving
//   https_ready         https_ready
//   mobile_url          "https://{ip}:{https_port}/mobile"; null while HTTPS is not serving
//   companion_url       same as mobile_url
//   local_mobile_url    same as mobile_url
//   desktop_url         "http://{ip}:{port}/"
//   ca_url              "http://{ip}:{port}/ca.crt" (plain HTTP, so a phone can
//                       fetch it before it trusts the certificate)
//   all_ips             every address dotted, in order ([] when none)
//   host_name, host_id  as given
//   devices             as given
//   cloudflare_url      null; is_cloudflare_active false; mode "local"
//   restore_notice      restore_notice, null when empty
//   backup_notice       backup_notice, null when empty
Json network_info(const NetworkFacts& facts, const std::vector<Ipv4Address>& addresses);

// network_info with the addresses of local_ipv4_addresses(), read afresh so a
// changed network shows at the next call.
Json network_info(const NetworkFacts& facts);

}  // namespace kestov
