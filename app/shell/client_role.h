// The secondary device: it finds main devices by their beacons, connects to
// one, checks every 15 seconds that it still answers, and follows it to a new
// address by its host id when it stops answering. A device is taken for the
// main device only when its HTTPS certificate chain is signed by the
// authority pinned at the user's connection, at every check: one that starts
// answering at the address from another machine counts as not answering.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/desktop_state.h"
#include "app/shell/events.h"
#include "server/discovery/beacon.h"

namespace kestov::desktop {

inline constexpr std::chrono::seconds LISTEN_PERIOD{3};
inline constexpr std::chrono::seconds SEARCH_PAUSE{2};
inline constexpr std::chrono::seconds CHECK_INTERVAL{15};
// A main device that takes longer than this to accept a connection is down.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{1500};
inline constexpr int FAILED_CHECKS_BEFORE_SEARCH = 2;

// The main devices are found by the host's own beacon reader.
using kestov::Beacon;
using kestov::BEACON_PORT;
using kestov::discover_hosts;
using kestov::parse_beacon;

// The start page's host list: [{name, from, http_port, host_id}, ...].
std::string hosts_json(const std::vector<Beacon>& beacons);

// "http://{from}:{http_port}/".
std::string beacon_address(const Beacon& b);

// True when a TCP connection to the address's host and port opens within
// CONNECT_TIMEOUT for one of the addresses the host resolves to.
bool is_host_reachable(const std::string& address);

// The certificate authority (PEM) of the main device at `address`, to be
// pinned at the user's connection: the one it serves at "{address}ca.crt",
// once its HTTPS listener (the port its network information names) has shown
// a certificate chain that authority signed. Nothing otherwise.
std::optional<std::string> verified_host_ca(const std::string& address);

// True when the main device at `address` shows on its HTTPS listener a
// certificate chain signed by `pinned` (a PEM). A pin kept by an older
// version as the SHA-256 of the authority is honoured when the authority the
// device serves has that digest and signed its chain.
bool presents_pinned_ca(const std::string& address, const std::string& pinned);

// What the client threads use of the network; tests put fakes in.
struct ClientNet {
  std::function<std::vector<Beacon>()> listen = [] {
    return discover_hosts(std::chrono::duration_cast<std::chrono::milliseconds>(LISTEN_PERIOD));
  };
  std::function<bool(const std::string&)> reachable = is_host_reachable;
  std::function<bool(const std::string& url, const std::string& pinned)> presents_ca = presents_pinned_ca;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// Start page's host lists while no role runs: listens, posts SetHosts, until
// discovery_stop is set.
void discovery_thread_main(SharedState state, EventProxy proxy, ClientNet net = {});

// One round of the connect thread. `connected` and `failed_checks` carry over
// between rounds. Returns after the round's sleeps.
struct ConnectProgress {
  bool connected = false;
  int failed_checks = 0;
};
void connect_round(DesktopState& state, const EventProxy& proxy, const ClientNet& net, ConnectProgress& progress);

// Starts the copy thread and the connect thread once per process.
void start_client(const SharedState& state, const EventProxy& proxy);

// The text the wait screen shows while no main device answers.
inline constexpr const char* NOT_FOUND_SNIPPET =
    "show('wait','لم يتم العثور على الجهاز الرئيسي. تأكد أنه شغال وعلى نفس الشبكة… (البحث مستمر)'); "
    "manualVisible(true);";
inline constexpr const char* SEARCHING_TEXT = "جاري البحث عن الجهاز الرئيسي على الشبكة…";

}  // namespace kestov::desktop
